/*
 * Runs two periodic tasks over a shared Store and Hub: ingestion passes and retention clean-up. A
 * pass, one at a time under passMu_, sends each enabled source to the journal path or the file
 * path; both store parsed lines, tell the line observer, and broadcast the stored ones. Setting
 * stopping_ makes a running pass return between groups of lines or between sources.
 */
#include "logs/engine.hpp"

#include "logs/parser.hpp"
#include "logs/reader.hpp"
#include "logs/sources.hpp"
#include "util/log.hpp"

namespace logs {

using namespace std::chrono;

Engine::Engine(std::shared_ptr<database::Pool> db, Options opts)
    : store_(std::move(db)), hub_(opts.streamLimits), opts_(std::move(opts)) {}

Engine::~Engine() { Stop(); }

void Engine::Start() {
  stopping_ = false;
  try {
    // A discovery failure is only logged; ingestion still runs over the sources already stored.
    store_.DiscoverAndRegister({}, opts_.discoveryRoot);
  } catch (const std::exception& e) {
    util::Log(std::string("logs: discovery: ") + e.what());
  }
  ingester_.Start("logs: ingest", duration_cast<util::PeriodicTask::Clock::duration>(opts_.interval),
                  [this] { IngestOnce(); });
  cleaner_.Start("logs: cleanup",
                 duration_cast<util::PeriodicTask::Clock::duration>(opts_.retention),
                 [this] { CleanupOnce(); });
}

void Engine::Stop() {
  stopping_ = true;
  ingester_.Stop();
  cleaner_.Stop();
}

void Engine::IngestOnce() {
  // Held for the whole pass, so a test's IngestOnce and the task never interleave; it also guards
  // fileIDs_.
  std::lock_guard pass(passMu_);
  std::vector<models::LogSource> sources;
  try {
    sources = store_.ListSources({});
  } catch (const std::exception& e) {
    util::Log(std::string("logs: list sources: ") + e.what());
    return;
  }
  for (const auto& s : sources) {
    if (stopping_) return;
    if (!s.Enabled) continue;
    if (s.Type == kJournalType)
      ingestJournal(s);
    else if (s.Path && !s.Path->empty())
      ingestFile(s);
  }
}

void Engine::publish(const models::LogSource& s, std::vector<models::LogEntry>& entries) {
  for (auto& e : entries) {
    if (onLine_) onLine_(s, e, e.ID != 0);
    if (e.ID == 0) continue;  // not stored, so not sent
    e.SourceID = s.ID;
    e.SourceName = s.Name;
    hub_.Broadcast(e);
  }
}

void Engine::ingestFile(const models::LogSource& s) {
  const std::string& path = *s.Path;
  std::string err;
  auto tail = FileTail::Open(path, err);
  // Missing, unreadable: try again next pass from the same position.
  if (!tail) return;
  // A directory, FIFO or device put where the file was would block or
  // never end; wait for a regular file to come back.
  if (!tail->Regular()) return;

  FileID id{tail->Device(), tail->Inode()};
  auto known = fileIDs_.find(s.ID);
  // Replaced only when an earlier pass recorded a different device and inode; the first pass after
  // start has nothing to compare, so it never counts as rotated.
  bool replaced = known != fileIDs_.end() && !(known->second == id);
  fileIDs_[s.ID] = id;

  int64_t start = s.FilePosition;
  bool fromSize = false;
  // Zero position and no last read time mark a source never read. Example: a 5000-byte file starts
  // at 5000, skipping its existing history.
  if (start == 0 && !s.LastReadAt) {
    // A new source begins at the end of its file.
    start = tail->Size();
    fromSize = true;
  } else if (replaced) {
    // Rotated: a new file at the same path is read from its start.
    start = 0;
  }
  if (!tail->Seek(start, err)) return;

  std::vector<std::string> lines;
  std::vector<models::LogEntry> entries;
  int64_t chunkStart = tail->Offset();
  for (;;) {
    lines.clear();
    if (!tail->Read(lines, opts_.batchLines, err)) return;
    int64_t pos = tail->Offset();
    // Saved when the group has lines, when it is a new source's first group (so the end-of-file
    // start is stored even with no lines), or when the offset moved with no kept lines, as when
    // only blank lines were read.
    bool save = !lines.empty() || fromSize || pos != chunkStart;
    fromSize = false;
    if (save) {
      entries.clear();
      entries.reserve(lines.size());
      util::Time now = util::Time::NowLocal();
      for (const auto& line : lines) entries.push_back(ParseLine(s.Type, line, now));
      store_.InsertLogs(s.ID, entries, pos);
      publish(s, entries);
    }
    chunkStart = pos;
    // Stop takes effect after at most one group of batchLines lines.
    if (tail->Done() || stopping_) return;
  }
}

void Engine::ingestJournal(const models::LogSource& s) {
  // Each call rereads the journal's newest entries, so the per-source set and the store check
  // below drop those seen before.
  JournalBatch batch = ReadJournalBatch(opts_.journalTimeout);
  if (batch.error) return;
  for (const auto& line : batch.lines) {
    {
      std::lock_guard lk(journalMu_);
      auto& seen = journalSeen_[s.ID];
      if (!seen.insert(line).second) continue;
      // Evicts one element once over journalSeenMax; the set has no order, so which line is
      // forgotten is arbitrary, and that line still meets LogExists later.
      if (seen.size() > opts_.journalSeenMax) seen.erase(seen.begin());
    }
    models::LogEntry e = ParseLine(kJournalType, line);
    bool exists = false;
    try {
      exists = store_.LogExists({}, s.ID, e.Raw, e.Timestamp);
    } catch (const std::exception&) {
      exists = false;  // a failed check counts as new
    }
    if (exists) continue;
    try {
      e.ID = store_.InsertLog({}, s.ID, e);
    } catch (const std::exception&) {
      if (onLine_) onLine_(s, e, false);
      continue;
    }
    if (onLine_) onLine_(s, e, true);
    e.SourceID = s.ID;
    e.SourceName = s.Name;
    hub_.Broadcast(e);
  }
  try {
    store_.UpdatePosition(
        {}, s.ID, duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  } catch (const std::exception&) {
  }
}

void Engine::CleanupOnce() {
  // Seven days when the retention setting cannot be read.
  int64_t days = 7;
  try {
    days = store_.GetRetentionDays({});
  } catch (const std::exception&) {
    days = 7;
  }
  try {
    int64_t n = store_.Cleanup({}, days);
    if (n > 0) util::Log("logs: cleaned up " + std::to_string(n) + " old entries");
  } catch (const std::exception& e) {
    util::Log(std::string("logs: cleanup: ") + e.what());
  }
}

}  // namespace logs
