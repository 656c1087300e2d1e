/*
 * Persists log sources, stored log lines, the retention setting and saved searches in SQLite
 * through a connection pool, and builds search results, analytics and CSV exports from them. Each
 * public method leases a connection from pool_ for its own statements. CreateSource and
 * CreateSavedSearch release theirs before re-reading the new row through GetSource or
 * GetSavedSearch. Search and analytics assemble WHERE clauses with Filter, whose condition texts
 * are fixed and whose values BindValues binds by position. InsertLogs stores a batch of lines in
 * one transaction, falls back to per-line inserts when the group fails, and saves the reader's
 * file position.
 */
#include "logs/store.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <limits>
#include <unordered_map>
#include <variant>

#include "database/time_codec.hpp"
#include "logs/sources.hpp"

namespace logs {

namespace {

using database::Statement;
using Value = std::variant<std::string, int64_t>;

// A WHERE clause built from fixed condition texts, with its values bound in
// the same order. User input only ever reaches the values.
struct Filter {
  // conds and values line up only by order: a condition may carry zero, one or several values, and
  // values must match the ? marks of the conditions read left to right.
  std::vector<std::string> conds;
  std::vector<Value> values;

  void Add(std::string cond) { conds.push_back(std::move(cond)); }
  // Adds all given values in argument order, e.g. Add("(a LIKE ? OR b LIKE ?)", x, y) adds one
  // condition and two values.
  template <typename... V>
  void Add(std::string cond, V&&... v) {
    conds.push_back(std::move(cond));
    (values.emplace_back(std::forward<V>(v)), ...);
  }
  // Empty when there are no conditions; otherwise " WHERE " followed by the conditions joined with
  // AND, ready to append after a FROM clause.
  std::string Where() const {
    if (conds.empty()) return "";
    std::string out = " WHERE ";
    for (size_t i = 0; i < conds.size(); ++i) {
      if (i) out += " AND ";
      out += conds[i];
    }
    return out;
  }
};

// Binds each value to consecutive parameters starting at first (SQLite counts parameters from 1).
// A second call with first = values.size()+1 fills the LIMIT/OFFSET marks that follow the filter's
// own. SQLITE_TRANSIENT makes SQLite copy the text, so the vector may go away after the call. Any
// bind failure throws database::Error.
void BindValues(Statement& st, const std::vector<Value>& values, int first = 1) {
  int i = first;
  for (const auto& v : values) {
    int rc;
    if (const auto* s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(st.raw(), i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else
      rc = sqlite3_bind_int64(st.raw(), i, std::get<int64_t>(v));
    if (rc != SQLITE_OK) throw database::Error(rc, sqlite3_errstr(rc));
    ++i;
  }
}

// Lower-cases only an ASCII capital in the first position, so strerror's "No such file or
// directory" reads "no such file or directory" inside the error message.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ---- sources ----

constexpr const char* kSourceColumns =
    "SELECT id, name, type, path, enabled, auto_discovered, file_position, last_read_at, "
    "created_at FROM log_sources";

// Columns are read by position and must follow kSourceColumns. A flag is true only when it is
// stored as exactly 1.
models::LogSource ReadSource(const Statement& st) {
  models::LogSource s;
  s.ID = st.Int64(0);
  s.Name = st.Text(1);
  s.Type = st.Text(2);
  s.Path = st.OptText(3);
  s.Enabled = st.Int64(4) == 1;
  s.AutoDiscovered = st.Int64(5) == 1;
  s.FilePosition = st.Int64(6);
  s.LastReadAt = st.OptTime(7);
  s.CreatedAt = st.Time(8);
  return s;
}

// ---- stored lines ----

constexpr const char* kEntryColumns =
    "SELECT l.id, l.source_id, s.name, l.timestamp, l.severity, l.hostname, l.service, "
    "l.message, l.raw, l.parsed_ip, l.parsed_user, l.parsed_status "
    "FROM logs l JOIN log_sources s ON s.id = l.source_id";

// One row of kEntryColumns; nullopt for a row that cannot be read.
std::optional<models::LogEntry> ReadEntry(const Statement& st) {
  // If any column accessor throws database::Error, the whole row is dropped; the search callers
  // skip such rows instead of failing the query.
  try {
    models::LogEntry e;
    e.ID = st.Int64(0);
    e.SourceID = st.Int64(1);
    e.SourceName = st.Text(2);
    e.Timestamp = st.Time(3);
    e.Severity = st.Text(4);
    e.Hostname = st.Text(5);
    e.Service = st.Text(6);
    e.Message = st.Text(7);
    e.Raw = st.Text(8);
    e.ParsedIP = st.OptText(9);
    e.ParsedUser = st.OptText(10);
    e.ParsedStatus = st.OptInt64(11);
    return e;
  } catch (const database::Error&) {
    return std::nullopt;
  }
}

constexpr const char* kInsertLogSQL =
    "INSERT INTO logs (source_id, timestamp, severity, hostname, service, message, raw, "
    "parsed_ip, parsed_user, parsed_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Prepares and runs one insert and returns the connection's last insert id. The timestamp is
// stored in UTC.
int64_t InsertOne(database::Connection& c, int64_t sourceID, const models::LogEntry& e) {
  auto st = c.Prepare(kInsertLogSQL);
  st.Bind(sourceID, e.Timestamp.InUTC(), e.Severity, e.Hostname, e.Service, e.Message, e.Raw,
          e.ParsedIP, e.ParsedUser, e.ParsedStatus);
  st.Exec();
  return c.LastInsertId();
}

constexpr const char* kUpdatePositionSQL =
    "UPDATE log_sources SET file_position = ?, last_read_at = ? WHERE id = ?";

// Also stamps last_read_at with the current UTC time. InsertLogs calls this directly so that the
// position is written on the connection it already holds, inside its transaction.
void UpdatePositionOn(database::Connection& c, int64_t sourceID, int64_t position) {
  c.Exec(kUpdatePositionSQL, position, util::Time::NowUTC(), sourceID);
}

// ---- analytics ----

std::string Cut(std::string s, size_t max) {
  // Cuts by bytes: a 130-byte text with max 120 becomes its first 120 bytes plus "...", 123 bytes
  // in all.
  if (s.size() > max) {
    s.resize(max);
    s += "...";
  }
  return s;
}

// Expects the bucket text in column 0 and its count in column 1. Rows with a NULL text are
// skipped, so there can be fewer buckets than the query's limit.
std::vector<models::AnalyticsBucket> ReadBuckets(Statement& st) {
  std::vector<models::AnalyticsBucket> out;
  while (st.Step()) {
    if (st.IsNull(0)) continue;
    out.push_back({Cut(st.Text(0), 120), st.Int64(1)});
  }
  return out;
}

// The filter with one more condition (wrapped in parentheses when joined).
Filter With(const Filter& f, const std::string& cond) {
  Filter g = f;
  // The parentheses keep a condition that contains OR from binding more loosely than the AND that
  // joins it to the conditions already present.
  g.Add(f.conds.empty() ? cond : "(" + cond + ")");
  return g;
}

// A column as SQLite's LIKE reads it: NULL and BLOB values match no pattern
// (this build's LIKE does not match BLOBs) and the text ends at its first NUL.
std::optional<std::string_view> LikeText(const Statement& st, int col) {
  int type = sqlite3_column_type(st.raw(), col);
  if (type == SQLITE_NULL || type == SQLITE_BLOB) return std::nullopt;
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
  if (!p) return std::nullopt;
  return std::string_view(p, std::strlen(p));
}

// Whether `s` is LIKE '%pattern%' for one of the patterns: each pattern is
// lower-case ASCII holding a space and no wildcard. LIKE folds ASCII letters
// only and compares other characters exactly; an ASCII byte is always a whole
// character in SQLite's reading of UTF-8 (even broken UTF-8), so a byte-wise
// search with ASCII folding finds the same matches. Every occurrence holds the
// pattern's first space, so only the positions of spaces are tried.
template <size_t N>
bool ContainsAnyFolded(std::string_view s, const std::string_view (&patterns)[N]) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const char* begin = s.data();
  const char* end = begin + s.size();
  // Each turn finds the next space with memchr, and sp then steps past it, so every space in s is
  // tried exactly once.
  for (const char* sp = begin; (sp = static_cast<const char*>(std::memchr(sp, ' ', static_cast<size_t>(end - sp))));
       ++sp) {
    size_t at = static_cast<size_t>(sp - begin);
    for (std::string_view pat : patterns) {
      size_t space = pat.find(' ');
      // Skips a pattern whose first space would lie before the start of s or whose end would run
      // past it. Example: "failed login" has its space at 6, so a space at offset 10 puts the
      // start at 4 and needs s.size() >= 16.
      if (at < space || at - space + pat.size() > s.size()) continue;
      size_t start = at - space;
      size_t i = 0;
      while (i < pat.size() && lower(s[start + i]) == pat[i]) ++i;
      if (i == pat.size()) return true;
    }
  }
  return false;
}

// Counts of texts that may be as many as the lines read (a path per request
// line). The texts live in large blocks and the table is open-addressed, so a
// new text costs no allocation of its own and a repeat costs one probe.
class TextCounter {
 public:
  void Add(std::string_view key) {
    // Grows before inserting so that at most half the slots are used, which keeps probes short and
    // ensures an empty slot ends every probe. The first Add allocates 1024 slots.
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    uint64_t h = std::hash<std::string_view>{}(key);
    // The slot count is always 1024 times a power of two, so masking with size-1 takes the place
    // of a modulo.
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      // count == 0 marks an empty slot. Nothing is ever removed, so reaching an empty slot means
      // the key is absent.
      if (s.count == 0) {
        s = {h, Keep(key), 1};
        ++used_;
        return;
      }
      // The stored hash is compared first, so most mismatches are settled without a string
      // comparison.
      if (s.hash == h && s.text == key) {
        ++s.count;
        return;
      }
    }
  }

  // The n texts with the largest counts; equal counts by text, ascending.
  std::vector<std::pair<std::string_view, int64_t>> Top(size_t n) const {
    std::vector<std::pair<std::string_view, int64_t>> all;
    all.reserve(used_);
    for (const auto& s : slots_)
      if (s.count) all.emplace_back(s.text, s.count);
    // partial_sort orders only the first keep elements. Equal counts fall back to text order, so
    // two paths counted 5 come out alphabetically.
    size_t keep = std::min(n, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(keep), all.end(),
                      [](const auto& x, const auto& y) {
                        return x.second != y.second ? x.second > y.second : x.first < y.first;
                      });
    all.resize(keep);
    return all;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::string_view text;
    int64_t count = 0;
  };

  void Grow() {
    // The new, larger table is swapped into slots_ and the old slots are reinserted by their saved
    // hashes, without hashing the texts again.
    std::vector<Slot> old(std::max<size_t>(1024, slots_.size() * 2));
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const auto& s : old) {
      if (!s.count) continue;
      size_t i = s.hash & mask;
      while (slots_[i].count) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::string_view Keep(std::string_view s) {
    // A text over a quarter block (256 KiB) gets its own string in big_. A deque keeps its earlier
    // elements in place as it grows, so views into them stay valid.
    if (s.size() > kBlock / 4) return big_.emplace_back(s);
    // A new 1 MiB block starts when the text does not fit in the rest of the current one, and the
    // old block's tail stays unused. Blocks never move, so views into them last as long as the
    // counter.
    if (blocks_.empty() || used_bytes_ + s.size() > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_bytes_ = 0;
    }
    char* at = blocks_.back().get() + used_bytes_;
    std::memcpy(at, s.data(), s.size());
    used_bytes_ += s.size();
    return {at, s.size()};
  }

  static constexpr size_t kBlock = 1 << 20;
  std::vector<Slot> slots_;
  // used_ counts occupied slots; used_bytes_ is the fill level of the newest block only.
  size_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_bytes_ = 0;
  std::deque<std::string> big_;
};

}  // namespace

// ---- sources ----

int Store::DiscoverAndRegister(const util::Deadline& d, const std::string& root) {
  auto found = Discover(root);
  auto c = pool_->Acquire(d);
  // INSERT OR IGNORE skips any row the table's constraints reject, so rerunning discovery does not
  // fail on sources already registered. The returned count is the number of sources found, not the
  // number of rows inserted.
  for (const auto& s : found)
    c->Exec(
        "INSERT OR IGNORE INTO log_sources (name, type, path, enabled, auto_discovered, "
        "file_position) VALUES (?, ?, ?, 1, 1, 0)",
        s.Name, s.Type, s.Path);
  return static_cast<int>(found.size());
}

std::vector<models::LogSource> Store::ListSources(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(std::string(kSourceColumns) + " ORDER BY name");
  std::vector<models::LogSource> out;
  while (st.Step()) out.push_back(ReadSource(st));
  return out;
}

models::LogSource Store::GetSource(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(std::string(kSourceColumns) + " WHERE id = ?");
  st.Bind(id);
  // An unknown id throws NoRows.
  if (!st.Step()) throw NoRows();
  return ReadSource(st);
}

models::LogSource Store::CreateSource(const util::Deadline& d, const std::string& name,
                                      const std::string& path) {
  struct stat sb {};
  // Checked before stat, because c_str() would end the path at the NUL and stat a different file.
  // The message follows the same form as a stat failure.
  if (path.find('\0') != std::string::npos)
    throw StoreError("path not accessible: stat " + path + ": invalid argument");
  // The stat error text becomes part of the message, e.g. "path not accessible: stat /x: no such
  // file or directory".
  if (::stat(path.c_str(), &sb) != 0)
    throw StoreError("path not accessible: stat " + path + ": " +
                     LowerFirst(std::strerror(errno)));
  if (S_ISDIR(sb.st_mode)) throw StoreError("path is a directory");
  // A FIFO, socket or device would block the reader or never end.
  if (!S_ISREG(sb.st_mode)) throw StoreError("path is not a regular file");
  int64_t id;
  {
    // The lease ends with this block, before GetSource leases its own connection to re-read the
    // row.
    auto c = pool_->Acquire(d);
    try {
      c->Exec(
          "INSERT INTO log_sources (name, type, path, enabled, auto_discovered, file_position) "
          "VALUES (?, ?, ?, 1, 0, 0)",
          name, "custom", path);
    } catch (const database::Error& e) {
      // A uniqueness violation is recognised by "UNIQUE" in the error text and reported as a
      // duplicate source. Every other database error propagates unchanged.
      if (std::strstr(e.what(), "UNIQUE")) throw StoreError("log source already exists");
      throw;
    }
    id = c->LastInsertId();
  }
  return GetSource(d, id);
}

void Store::UpdateSource(const util::Deadline& d, int64_t id, bool enabled) {
  auto c = pool_->Acquire(d);
  // An unknown id changes no row and is not reported.
  c->Exec("UPDATE log_sources SET enabled = ? WHERE id = ?", enabled ? 1 : 0, id);
}

void Store::DeleteSource(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  int64_t auto_ = 0;
  {
    auto st = c->Prepare("SELECT auto_discovered FROM log_sources WHERE id = ?");
    st.Bind(id);
    if (!st.Step()) throw NoRows();
    auto_ = st.Int64(0);
  }
  // Only sources with auto_discovered = 0 can be deleted; an unknown id throws NoRows before this
  // check.
  if (auto_ == 1) throw StoreError("cannot delete auto-discovered source; disable it instead");
  // The source's lines are deleted before its row, so no stored line is left pointing at a removed
  // source. The two deletes run as separate statements.
  c->Exec("DELETE FROM logs WHERE source_id = ?", id);
  c->Exec("DELETE FROM log_sources WHERE id = ?", id);
}

// ---- stored lines ----

void Store::UpdatePosition(const util::Deadline& d, int64_t sourceID, int64_t position) {
  auto c = pool_->Acquire(d);
  UpdatePositionOn(*c, sourceID, position);
}

int64_t Store::InsertLog(const util::Deadline& d, int64_t sourceID, const models::LogEntry& e) {
  auto c = pool_->Acquire(d);
  return InsertOne(*c, sourceID, e);
}

bool Store::LogExists(const util::Deadline& d, int64_t sourceID, std::string_view raw,
                      const util::Time& t) {
  auto c = pool_->Acquire(d);
  auto st =
      c->Prepare("SELECT COUNT(*) FROM logs WHERE source_id = ? AND raw = ? AND timestamp = ?");
  // The timestamp is compared in UTC, the same way InsertOne stores it.
  st.Bind(sourceID, raw, t.InUTC());
  return st.Step() && st.Int64(0) > 0;
}

// Leases a connection with no deadline. On return, each entry's ID holds its new row id, or 0 when
// that line could not be stored. A given position is written after the lines, in the same
// transaction when one is open.
void Store::InsertLogs(int64_t sourceID, std::vector<models::LogEntry>& entries,
                       std::optional<int64_t> position) {
  auto c = pool_->Acquire();
  auto one = [&](models::LogEntry& e) {
    try {
      e.ID = InsertOne(*c, sourceID, e);
    } catch (const database::Error&) {
      e.ID = 0;
    }
  };
  auto savePosition = [&] {
    if (!position) return;
    try {
      UpdatePositionOn(*c, sourceID, *position);
    } catch (const database::Error&) {
      // The next pass reads the same lines again.
    }
  };
  auto oneByOne = [&](size_t from, size_t to) {
    for (size_t j = from; j < to; ++j) one(entries[j]);
  };

  bool inTxn = false;
  try {
    // BEGIN IMMEDIATE takes the write lock up front. If it fails, the lines are still inserted,
    // each one in its own autocommit statement.
    c->Exec("BEGIN IMMEDIATE");
    inTxn = true;
  } catch (const database::Error&) {
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    one(entries[i]);
    // After a failed insert, autocommit being back on means SQLite ended the transaction itself. A
    // failure that leaves the transaction open loses only that line.
    if (entries[i].ID == 0 && inTxn && sqlite3_get_autocommit(c->raw())) {
      // This failure rolled the whole group back (a full disk, an I/O
      // error): store the group's earlier lines again, each on its own.
      inTxn = false;
      oneByOne(0, i);
    }
  }
  // When a transaction is still open, the position commits or rolls back together with the lines.
  savePosition();
  if (!inTxn) return;
  try {
    c->Exec("COMMIT");
  } catch (const database::Error&) {
    try {
      c->Exec("ROLLBACK");
    } catch (const database::Error&) {
    }
    oneByOne(0, entries.size());
    savePosition();
  }
}

// ---- retention ----

int64_t LeadingInt(std::string_view text) {
  // Skips leading white space, takes an optional sign, then reads digits up to the first
  // non-digit: "30 days" gives 30, "abc" gives 0.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
    ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int64_t v = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    any = true;
    int digit = text[i] - '0';
    // Overflow saturates at INT64_MAX (negated after a '-') and the remaining digits are consumed,
    // so "99999999999999999999" gives 9223372036854775807.
    if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      v = std::numeric_limits<int64_t>::max();
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      break;
    }
    v = v * 10 + digit;
  }
  if (!any) return 0;
  return neg ? -v : v;
}

int64_t Store::GetRetentionDays(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare("SELECT value FROM settings WHERE key = 'log_retention_days'");
  // With no settings row, or a value that parses to zero or less, retention falls back to 7 days.
  if (!st.Step()) return 7;
  int64_t days = LeadingInt(st.Text(0));
  return days <= 0 ? 7 : days;
}

void Store::SetRetentionDays(const util::Deadline& d, int64_t days) {
  auto c = pool_->Acquire(d);
  // The days are stored as text; GetRetentionDays reads them back through LeadingInt.
  c->Exec(
      "INSERT INTO settings (key, value) VALUES ('log_retention_days', ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      std::to_string(days));
}

int64_t Store::Cleanup(const util::Deadline& d, int64_t days) {
  // Beyond a few hundred years the cut-off would leave the calendar; nothing
  // stored is that old anyway.
  days = std::clamp<int64_t>(days, -100000, 100000);
  // 30 days deletes lines older than 720 hours before now. A negative count puts the cut-off in
  // the future, so it also deletes lines newer than now.
  util::Time cutoff = util::Time::NowUTC().Add(-std::chrono::hours(24) * days);
  auto c = pool_->Acquire(d);
  return c->Exec("DELETE FROM logs WHERE timestamp < ?", cutoff);
}

// ---- search ----

models::LogListResponse Store::SearchAdvanced(const util::Deadline& d,
                                              const models::LogSearchQuery& q, int64_t maxLimit) {
  // The limit defaults to 50 when it is zero or negative and is capped at maxLimit. A negative
  // offset counts as 0.
  int64_t limit = q.Limit;
  if (limit <= 0) limit = 50;
  if (limit > maxLimit) limit = maxLimit;
  int64_t offset = q.Offset < 0 ? 0 : q.Offset;

  Filter f;
  // Plain search wraps Q in % on both sides for both message and raw, so % or _ typed in Q still
  // act as LIKE wildcards. With Regex set, Q is matched in C++ further down instead.
  if (!q.Q.empty() && !q.Regex) f.Add("(l.message LIKE ? OR l.raw LIKE ?)", "%" + q.Q + "%", "%" + q.Q + "%");
  if (!q.IP.empty()) f.Add("l.parsed_ip LIKE ?", "%" + q.IP + "%");
  if (!q.Username.empty()) f.Add("l.parsed_user LIKE ?", "%" + q.Username + "%");
  if (q.StatusCode > 0) f.Add("l.parsed_status = ?", q.StatusCode);
  if (!q.Severity.empty()) f.Add("l.severity = ?", q.Severity);
  if (q.SourceID > 0) f.Add("l.source_id = ?", q.SourceID);
  if (!q.SourceType.empty()) f.Add("s.type = ?", q.SourceType);
  if (!q.From.empty()) f.Add("l.timestamp >= ?", q.From);
  if (!q.To.empty()) f.Add("l.timestamp <= ?", q.To);
  // The time-of-day window applies only when both ends are given, and compares the clock part of
  // each timestamp, e.g. 09:00 to 17:00 on any date.
  if (!q.TimeFrom.empty() && !q.TimeTo.empty())
    f.Add("time(l.timestamp) >= time(?) AND time(l.timestamp) <= time(?)", q.TimeFrom, q.TimeTo);
  std::string where = f.Where();

  models::LogListResponse out;
  // Regex mode scans at most the kRegexScanLimit newest rows that match the other filters, so
  // Total counts matches among those rows only.
  if (q.Regex && !q.Q.empty()) {
    re2::RE2::Options o;
    o.set_log_errors(false);
    re2::RE2 re(q.Q, o);
    if (!re.ok()) throw InvalidRegex("invalid regex: " + re.error());
    auto c = pool_->Acquire(d);
    auto st = c->Prepare(std::string(kEntryColumns) + where +
                         " ORDER BY l.timestamp DESC LIMIT " + std::to_string(kRegexScanLimit));
    BindValues(st, f.values);
    std::vector<models::LogEntry> kept;
    while (st.Step()) {
      auto e = ReadEntry(st);
      if (!e) continue;
      if (re2::RE2::PartialMatch(e->Message, re) || re2::RE2::PartialMatch(e->Raw, re))
        kept.push_back(std::move(*e));
    }
    out.Total = static_cast<int64_t>(kept.size());
    // Paging happens in memory over the kept matches. An offset at or past Total gives an empty
    // page, with Total still set.
    if (offset < out.Total) {
      int64_t end = std::min(out.Total, offset + limit);
      for (int64_t i = offset; i < end; ++i) out.Logs.push_back(std::move(kept[i]));
    }
    return out;
  }

  auto c = pool_->Acquire(d);
  {
    // The count uses the same join, conditions and values as the page query, so Total agrees with
    // the filters regardless of limit and offset.
    auto st = c->Prepare("SELECT COUNT(*) FROM logs l JOIN log_sources s ON s.id = l.source_id" +
                         where);
    BindValues(st, f.values);
    if (st.Step()) out.Total = st.Int64(0);
  }
  auto st = c->Prepare(std::string(kEntryColumns) + where +
                       " ORDER BY l.timestamp DESC LIMIT ? OFFSET ?");
  BindValues(st, f.values);
  // LIMIT and OFFSET take the two parameter slots after the filter's values; with three filter
  // values they bind to 4 and 5.
  BindValues(st, {Value(limit), Value(offset)}, static_cast<int>(f.values.size()) + 1);
  while (st.Step())
    if (auto e = ReadEntry(st)) out.Logs.push_back(std::move(*e));
  return out;
}

// ---- analytics ----

models::LogAnalytics Store::GetAnalytics(const util::Deadline& d, const std::string& from,
                                         const std::string& to) {
  models::LogAnalytics a;
  Filter f;
  if (!from.empty()) f.Add("l.timestamp >= ?", from);
  if (!to.empty()) f.Add("l.timestamp <= ?", to);

  // If no connection can be leased, empty analytics are returned. Each section below catches its
  // own database errors and empties only that section, so one failing query does not lose the
  // others.
  std::optional<database::Lease> lease;
  try {
    lease.emplace(pool_->Acquire(d));
  } catch (const database::Error&) {
    return a;
  }
  database::Connection& c = **lease;

  try {
    // The time filter uses only columns of logs, so these queries need no join with log_sources.
    auto st = c.Prepare("SELECT COUNT(*) FROM logs l" + f.Where());
    BindValues(st, f.values);
    if (st.Step()) a.TotalLogs = st.Int64(0);
  } catch (const database::Error&) {
  }

  // Returns the ten most frequent non-empty values of col within the time filter. col is always
  // one of the fixed column names passed below.
  auto topField = [&](const char* col) {
    std::vector<models::AnalyticsBucket> out;
    try {
      Filter g = f;
      g.Add(std::string(col) + " IS NOT NULL");
      g.Add(std::string(col) + " != ''");
      auto st = c.Prepare(std::string("SELECT ") + col + ", COUNT(*) as cnt FROM logs l" +
                          g.Where() + " GROUP BY " + col + " ORDER BY cnt DESC LIMIT ?");
      BindValues(st, g.values);
      BindValues(st, {Value(int64_t{10})}, static_cast<int>(g.values.size()) + 1);
      out = ReadBuckets(st);
    } catch (const database::Error&) {
      out.clear();
    }
    return out;
  };

  a.TopIPs = topField("l.parsed_ip");

  try {
    // Groups by the exact message text. With keeps the IN list a single term next to the time
    // conditions.
    Filter g = With(f, "l.severity IN ('error', 'critical', 'warning')");
    auto st = c.Prepare("SELECT l.message, COUNT(*) as cnt FROM logs l" + g.Where() +
                        " GROUP BY l.message ORDER BY cnt DESC LIMIT 10");
    BindValues(st, g.values);
    a.TopErrors = ReadBuckets(st);
  } catch (const database::Error&) {
    a.TopErrors.clear();
  }

  // Top paths and failed logins share one pass over the lines. Top paths: the
  // requested path of every line whose raw text is LIKE '%GET %' or
  // '%POST %'. Failed logins: lines whose message is LIKE '%Failed password%',
  // '%Failed login%' or '%authentication failure%'.
  try {
    auto st = c.Prepare("SELECT l.raw, l.message FROM logs l" + f.Where());
    BindValues(st, f.values);
    static constexpr std::string_view kRequest[] = {"get ", "post "};
    static constexpr std::string_view kFailed[] = {"failed password", "failed login",
                                                   "authentication failure"};
    TextCounter totals;
    int64_t failed = 0;
    while (st.Step()) {
      auto raw = LikeText(st, 0);
      if (raw && ContainsAnyFolded(*raw, kRequest)) {
        // The path is cut from the full stored bytes given by sqlite3_column_bytes, while the
        // match test read the text only up to its first NUL.
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 0));
        std::string_view whole(p, static_cast<size_t>(sqlite3_column_bytes(st.raw(), 0)));
        // TextCounter copies each path into its own storage, because p is valid only until the
        // next Step.
        if (auto path = RequestPath(whole)) totals.Add(*path);
      }
      auto message = LikeText(st, 1);
      if (message && ContainsAnyFolded(*message, kFailed)) ++failed;
    }
    for (const auto& [text, count] : totals.Top(10))
      a.TopURLs.push_back({Cut(std::string(text), 80), count});
    a.FailedLogins = failed;
  } catch (const database::Error&) {
    a.TopURLs.clear();
    a.FailedLogins = 0;
  }

  a.ActiveUsers = topField("l.parsed_user");

  try {
    Filter g = With(f, "l.severity IN ('error', 'critical')");
    // strftime truncates each timestamp to its hour, so lines at :05 and :55 of the same hour
    // share a bucket. At most 48 buckets come back, oldest first.
    auto st = c.Prepare("SELECT strftime('%Y-%m-%d %H:00', l.timestamp) as hour, COUNT(*) as cnt "
                        "FROM logs l" + g.Where() + " GROUP BY hour ORDER BY hour ASC LIMIT 48");
    BindValues(st, g.values);
    while (st.Step()) {
      // A timestamp strftime cannot read gives a NULL hour, and that row is skipped.
      if (st.IsNull(0)) continue;
      a.ErrorTrend.push_back({st.Text(0), st.Int64(1)});
    }
  } catch (const database::Error&) {
    a.ErrorTrend.clear();
  }

  try {
    // One entry for each distinct severity within the time filter.
    auto st = c.Prepare("SELECT l.severity, COUNT(*) FROM logs l" + f.Where() +
                        " GROUP BY l.severity");
    BindValues(st, f.values);
    while (st.Step()) a.SeverityBreakdown[st.Text(0)] = st.Int64(1);
  } catch (const database::Error&) {
    a.SeverityBreakdown.clear();
  }

  return a;
}

// Finds an access-log request path: after some double quote comes a known method, one or more
// blanks, then the path up to the next blank. "\"GET /index.html HTTP/1.1\" 200" gives
// "/index.html". The result is a view into raw.
std::optional<std::string_view> RequestPath(std::string_view raw) {
  static constexpr std::string_view kMethods[] = {"GET",   "POST", "PUT",    "DELETE",
                                                  "PATCH", "HEAD", "OPTIONS"};
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  for (size_t q = raw.find('"'); q != std::string_view::npos; q = raw.find('"', q + 1)) {
    std::string_view rest = raw.substr(q + 1);
    // No method is a prefix of another: at most one can follow the quote.
    for (std::string_view m : kMethods) {
      if (rest.substr(0, m.size()) != m) continue;
      size_t from = m.size();
      while (from < rest.size() && blank(rest[from])) ++from;
      // A method with no blank after it, or only blanks up to the end, gives up on this quote:
      // "\"GETX" moves the search on to the next quote.
      if (from == m.size() || from == rest.size()) break;
      size_t to = from;
      while (to < rest.size() && !blank(rest[to])) ++to;
      return rest.substr(from, to - from);
    }
  }
  return std::nullopt;
}

// ---- saved searches ----

namespace {

constexpr const char* kSavedColumns = "SELECT id, name, query_json, created_at FROM saved_searches";

models::SavedSearch ReadSaved(const Statement& st) {
  return {st.Int64(0), st.Text(1), st.Text(2), st.Time(3)};
}

}  // namespace

std::vector<models::SavedSearch> Store::ListSavedSearches(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  // Rows created within the same second come newest first too.
  auto st = c->Prepare(std::string(kSavedColumns) + " ORDER BY created_at DESC, id DESC");
  std::vector<models::SavedSearch> out;
  while (st.Step()) out.push_back(ReadSaved(st));
  return out;
}

// The lease ends before GetSavedSearch re-reads the row, so the returned created_at is the stored
// value.
models::SavedSearch Store::CreateSavedSearch(const util::Deadline& d, const std::string& name,
                                             const std::string& query) {
  int64_t id;
  {
    auto c = pool_->Acquire(d);
    c->Exec("INSERT INTO saved_searches (name, query_json) VALUES (?, ?)", name, query);
    id = c->LastInsertId();
  }
  return GetSavedSearch(d, id);
}

models::SavedSearch Store::GetSavedSearch(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(std::string(kSavedColumns) + " WHERE id = ?");
  st.Bind(id);
  if (!st.Step()) throw NoRows();
  return ReadSaved(st);
}

void Store::DeleteSavedSearch(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  // Deleting an unknown id is not an error.
  c->Exec("DELETE FROM saved_searches WHERE id = ?", id);
}

// ---- export ----

namespace {

// A field is quoted when it holds a comma, a quote, CR or LF, or when it begins with white space
// that a reader might trim. Empty fields stay bare.
bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  unsigned char c = static_cast<unsigned char>(f[0]);
  // Covers space and the ASCII controls from tab through carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // Unicode white space at the start (U+0085, U+00A0, U+1680, U+2000..U+200A,
  // U+2028, U+2029, U+202F, U+205F, U+3000).
  auto starts = [&](std::string_view p) { return f.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0") || starts("\xE1\x9A\x80") ||
      starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return true;
  if (f.size() >= 3 && f[0] == '\xE2' && f[1] == '\x80' &&
      static_cast<unsigned char>(f[2]) >= 0x80 && static_cast<unsigned char>(f[2]) <= 0x8A)
    return true;
  return false;
}

// Inside quotes each quote is doubled, so a"b becomes "a""b".
void Field(std::string& out, std::string_view f, bool first) {
  if (!first) out.push_back(',');
  if (!NeedsQuotes(f)) {
    out.append(f);
    return;
  }
  out.push_back('"');
  for (char c : f) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

// Columns follow the header order. Missing optional values become empty cells, and each row ends
// with a bare \n.
std::string ExportLogsCSV(const std::vector<models::LogEntry>& entries) {
  std::string out = "id,timestamp,severity,source,ip,user,status,message\n";
  for (const auto& e : entries) {
    Field(out, std::to_string(e.ID), true);
    Field(out, util::FormatRFC3339(e.Timestamp), false);
    Field(out, e.Severity, false);
    Field(out, e.SourceName, false);
    Field(out, e.ParsedIP.value_or(""), false);
    Field(out, e.ParsedUser.value_or(""), false);
    Field(out, e.ParsedStatus ? std::to_string(*e.ParsedStatus) : "", false);
    Field(out, e.Message, false);
    out.push_back('\n');
  }
  return out;
}

}  // namespace logs
