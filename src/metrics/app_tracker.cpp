#include "metrics/app_tracker.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>

#include "util/fd_budget.hpp"

namespace metrics {

using procfs::forEachLine;
using procfs::parseUintOr0;
using procfs::splitFields;

// --- per-process files ---

std::optional<ProcStat> parseProcStat(std::string_view text) {
  // The name sits in parentheses and may itself hold blanks or ')', so the
  // columns are counted after the last ')'; splitting the whole line would
  // shift them for names such as "tmux: server".
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::array<std::string_view, 22> f;
  std::size_t n = splitFields(text.substr(close + 1), f);
  // pid and name are the first two fields; 16 fields or fewer in all is too short.
  if (n + 2 <= 16) return std::nullopt;
  ProcStat st;
  st.cpuTime = parseUintOr0(f[11]) + parseUintOr0(f[12]);  // utime + stime
  // Resident pages (the 24th field): the same count the status file prints
  // as VmRSS, without generating that much larger file.
  if (n >= 22) st.rssPages = parseUintOr0(f[21]);
  return st;
}

std::optional<uint64_t> parseProcStatCPU(std::string_view text) {
  auto st = parseProcStat(text);
  if (!st) return std::nullopt;
  return st->cpuTime;
}

void parseProcIO(std::string_view text, procMetrics& m) {
  forEachLine(text, [&](std::string_view line) {
    std::array<std::string_view, 2> f;
    if (splitFields(line, f) < 2) return true;
    uint64_t v = parseUintOr0(f[1]);
    if (f[0] == "rchar:") {
      m.rchar = v;
    } else if (f[0] == "wchar:") {
      m.wchar = v;
    } else if (f[0] == "read_bytes:") {
      m.readBytes = v;
    } else if (f[0] == "write_bytes:") {
      m.writeBytes = v;
    }
    return true;
  });
}

namespace {

// "<pid>/<file>" relative to the /proc directory, without allocating.
struct PidPath {
  std::array<char, 48> buf;
  PidPath(int64_t pid, std::string_view file) {
    auto r = std::to_chars(buf.data(), buf.data() + 24, pid);
    char* p = r.ptr;
    *p++ = '/';
    p = std::copy(file.begin(), file.end(), p);
    *p = '\0';
  }
  const char* c_str() const { return buf.data(); }
};

// Last element of a path, as a shell's basename would give it.
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool notBelow(uint64_t cur, uint64_t base) { return cur >= base; }

}  // namespace

// --- tracker ---

ApplicationTracker::ApplicationTracker(Roots roots, std::optional<std::size_t> keptProcesses)
    : roots_(std::move(roots)) {
  statPath_ = roots_.proc + "/stat";
  long page = ::sysconf(_SC_PAGESIZE);
  pageSize_ = page > 0 ? static_cast<uint64_t>(page) : 4096;
  // Two descriptors a process, only in what connections, the database and
  // the log sources leave; processes beyond it are read open-read-close.
  keptBudget_ = keptProcesses ? *keptProcesses : util::CurrentFdBudget().trackerProcesses;
  prevProcs_.reserve(1024);
  scratch_.reserve(1024);
}

void ApplicationTracker::Sample() { SampleAt(Clock::now()); }

void ApplicationTracker::SampleAt(Clock::time_point now) {
  std::lock_guard lock(mu_);
  sampleLocked(now);
}

namespace {

std::vector<models::ApplicationUsage> firstN(const std::vector<models::ApplicationUsage>& all,
                                             int limit) {
  if (limit <= 0) limit = 5;
  auto n = std::min(all.size(), static_cast<std::size_t>(limit));
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace

std::vector<models::ApplicationUsage> ApplicationTracker::TopApplications(int limit) {
  // A scan takes tens of milliseconds on a busy host and holds the tracker
  // (and so the sampler). Callers arriving while one runs wait for it and
  // share its answer instead of queueing a scan each.
  std::shared_ptr<std::shared_future<Usages>> joined;
  std::promise<Usages> mine;
  {
    std::lock_guard lk(flightMu_);
    if (flight_) {
      joined = flight_;
    } else {
      flight_ = std::make_shared<std::shared_future<Usages>>(mine.get_future().share());
    }
  }
  if (joined) {
    ++sharedWaiters_;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{sharedWaiters_};
    return firstN(joined->get(), limit);
  }

  Usages all;
  try {
    ++topScans_;
    if (scanHook_) scanHook_();
    // The moment is taken under the lock, so it is never older than the baseline.
    std::lock_guard lock(mu_);
    all = topLocked(INT_MAX, Clock::now());
  } catch (...) {
    mine.set_exception(std::current_exception());
    std::lock_guard lk(flightMu_);
    flight_.reset();
    throw;
  }
  // Leave the flight before publishing: a caller that comes later starts a
  // fresh scan rather than taking an answer that is already old.
  {
    std::lock_guard lk(flightMu_);
    flight_.reset();
  }
  mine.set_value(all);
  return firstN(all, limit);
}

std::vector<models::ApplicationUsage> ApplicationTracker::TopApplicationsAt(int limit, Clock::time_point now) {
  std::lock_guard lock(mu_);
  return topLocked(limit, now);
}

uint64_t ApplicationTracker::systemCPU() {
  try {
    return readCPUSample(buf_, statPath_.c_str()).total;
  } catch (const ReadError&) {
    return 0;
  }
}

void ApplicationTracker::sampleLocked(Clock::time_point now) {
  scratch_.clear();
  scanProcesses(scratch_);
  prevProcs_.swap(scratch_);
  prevSystemCPU_ = systemCPU();
  prevAt_ = now;
  ready_ = true;
}

bool ApplicationTracker::scanProcesses(ProcMap& out) {
  ++generation_;
  struct Sweep {
    ApplicationTracker* t;
    ~Sweep() { t->sweepKept(); }
  } sweep{this};
  procfs::Dir dir = procfs::openDir(AT_FDCWD, roots_.proc.c_str());
  if (!dir) return false;
  int fd = dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) {
        out.clear();  // a broken listing counts as none at all
        return false;
      }
      return true;
    }
    int64_t pid = 0;
    if (procfs::parseInt(e->d_name, pid) != procfs::ParseErr::none) continue;
    if (!procfs::entryIsDir(fd, e)) continue;
    procMetrics m;
    if (readProcMetrics(fd, pid, m, e->d_ino)) out.insert_or_assign(pid, m);
  }
}

// Reads one of a process's files through the descriptor kept for it, opening
// it on first use. A kept descriptor of a process that has exited fails to
// read (the kernel ties it to that process, not to its number), so a reused
// number is never read through a stale one.
procfs::IoStatus ApplicationTracker::readKept(procfs::Fd& kept, int procFd, int64_t pid,
                                              std::string_view file, bool keep) {
  if (kept.valid()) {
    procfs::IoStatus st = buf_.reread(kept.get());
    if (st.ok()) return st;
    // Gone, or refused now: drop it and answer as a fresh open would.
    kept = procfs::Fd();
    --keptFds_;
  }
  procfs::Fd fd(::openat(procFd, PidPath(pid, file).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {"open", errno};
  procfs::IoStatus st = buf_.reread(fd.get());
  if (st.ok() && keep) {
    kept = std::move(fd);
    ++keptFds_;
  }
  return st;
}

bool ApplicationTracker::readProcMetrics(int procFd, int64_t pid, procMetrics& m, uint64_t dirIno) {
  // Two files are read every second for every process. Their
  // descriptors stay open between scans while the budget allows: re-reading
  // an open kernel file costs a third of opening, reading and closing it.
  auto it = kept_.find(pid);
  if (it == kept_.end() && kept_.size() < keptBudget_) it = kept_.try_emplace(pid).first;
  KeptFiles scratch;
  KeptFiles& k = it != kept_.end() ? it->second : scratch;
  bool keep = it != kept_.end();
  if (keep && k.dirIno != dirIno) {
    // A new directory under the same number: another process.
    keptFds_ -= k.open();
    k = KeptFiles();
    k.dirIno = dirIno;
  }
  k.generation = generation_;

  // A process that exits part-way fails this read and is skipped.
  if (!readKept(k.stat, procFd, pid, "stat", keep).ok()) return dropKept(it), false;
  std::optional<ProcStat> st = parseProcStat(buf_.view());
  if (!st) return dropKept(it), false;
  m.cpuTime = st->cpuTime;
  m.rss = st->rssPages * pageSize_;

  // Another user's io file is closed to us without root; the process still
  // counts, with no I/O. The refusal is remembered for the process's life.
  if (!k.ioRefused) {
    procfs::IoStatus io = readKept(k.io, procFd, pid, "io", keep);
    if (io.ok())
      parseProcIO(buf_.view(), m);
    else if (io.openFailed())
      k.ioRefused = keep;
  }
  return true;
}

void ApplicationTracker::dropKept(KeptMap::iterator it) {
  if (it == kept_.end()) return;
  keptFds_ -= it->second.open();
  kept_.erase(it);
}

void ApplicationTracker::sweepKept() {
  // Descriptors of processes the last listing no longer showed.
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->second.generation != generation_) {
      keptFds_ -= it->second.open();
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string ApplicationTracker::processAppName(int procFd, int64_t pid) {
  if (buf_.loadSingleRead(procFd, PidPath(pid, "comm").c_str()).ok()) {
    std::string_view comm = procfs::trimSpace(buf_.view());
    if (!comm.empty()) return normalizeAppName(comm);
  }
  char target[PATH_MAX + 1];
  ssize_t n = ::readlinkat(procFd, PidPath(pid, "exe").c_str(), target, sizeof target);
  if (n < 0) return {};
  return normalizeAppName(baseName(std::string_view(target, static_cast<std::size_t>(n))));
}

std::vector<models::ApplicationUsage> ApplicationTracker::topLocked(int limit, Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - prevAt_).count();
  if (!ready_ || !(elapsed > 0)) {
    sampleLocked(now);
    return {};
  }
  uint64_t systemDelta = systemCPU() - prevSystemCPU_;
  if (systemDelta == 0) {
    sampleLocked(now);
    return {};
  }

  ProcMap& cur = scratch_;
  cur.clear();
  scanProcesses(cur);
  apps_.clear();
  procfs::Fd procFd(::open(roots_.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (procFd.valid()) {
    for (const auto& [pid, m] : cur) {
      auto base = prevProcs_.find(pid);
      if (base == prevProcs_.end()) continue;  // born since the baseline
      std::string name = processAppName(procFd.get(), pid);
      if (name.empty()) continue;
      const procMetrics& b = base->second;
      appAggregate& agg = apps_[std::move(name)];
      agg.count++;
      agg.metrics.rss += m.rss;
      if (notBelow(m.cpuTime, b.cpuTime)) agg.metrics.cpuTime += m.cpuTime - b.cpuTime;
      if (notBelow(m.readBytes, b.readBytes)) agg.metrics.readBytes += m.readBytes - b.readBytes;
      if (notBelow(m.writeBytes, b.writeBytes)) agg.metrics.writeBytes += m.writeBytes - b.writeBytes;
      // Bytes through read/write calls that did not touch storage: sockets,
      // pipes, terminals, cached files. Taken as the network estimate.
      if (notBelow(m.rchar, b.rchar) && notBelow(m.readBytes, b.readBytes)) {
        uint64_t calls = m.rchar - b.rchar, storage = m.readBytes - b.readBytes;
        if (calls >= storage) agg.metrics.rchar += calls - storage;
      }
      if (notBelow(m.wchar, b.wchar) && notBelow(m.writeBytes, b.writeBytes)) {
        uint64_t calls = m.wchar - b.wchar, storage = m.writeBytes - b.writeBytes;
        if (calls >= storage) agg.metrics.wchar += calls - storage;
      }
    }
  }

  sampleLocked(now);  // a fresh scan, so the next answer starts from here

  std::vector<models::ApplicationUsage> out;
  out.reserve(apps_.size());
  for (const auto& [name, agg] : apps_) {
    const procMetrics& s = agg.metrics;
    if (s.cpuTime == 0 && s.rss == 0) continue;
    models::ApplicationUsage u;
    u.Name = name;
    u.CPUPercent = std::min(100.0, static_cast<double>(s.cpuTime) / static_cast<double>(systemDelta) * 100);
    u.MemoryBytes = s.rss;
    u.DiskReadRate = static_cast<double>(s.readBytes) / elapsed;
    u.DiskWriteRate = static_cast<double>(s.writeBytes) / elapsed;
    u.NetworkRxRate = static_cast<double>(s.rchar) / elapsed;
    u.NetworkTxRate = static_cast<double>(s.wchar) / elapsed;
    u.ProcessCount = agg.count;
    out.push_back(std::move(u));
  }
  // Equal shares fall back to the name so answers are stable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.CPUPercent != b.CPUPercent) return a.CPUPercent > b.CPUPercent;
    return a.Name < b.Name;
  });
  if (limit <= 0) limit = 5;
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

}  // namespace metrics
