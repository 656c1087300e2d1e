#include "database/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "database/time_codec.hpp"

namespace database {

namespace {

[[noreturn]] void Throw(sqlite3* db, int rc) {
  // A statement stopped by the progress handler reports SQLITE_INTERRUPT.
  if (rc == SQLITE_INTERRUPT) throw Error(rc, "context deadline exceeded");
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw Error(rc, msg ? msg : sqlite3_errstr(rc));
}

bool IsTimeDecl(const char* decl) {
  if (!decl) return false;
  return strcasecmp(decl, "DATETIME") == 0 || strcasecmp(decl, "DATE") == 0 ||
         strcasecmp(decl, "TIMESTAMP") == 0;
}

}  // namespace

// ---- Statement ----

Statement::~Statement() {
  if (st_) conn_->Return(st_, cached_);
}

sqlite3* Statement::db() const { return conn_->db_; }

void Statement::Check(int rc) const {
  if (rc != SQLITE_OK) Throw(db(), rc);
}

void Statement::BindOne(int i, std::nullptr_t) { Check(sqlite3_bind_null(st_, i)); }

void Statement::BindOne(int i, std::string_view v) {
  Check(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::BindOne(int i, const util::Time& t) { BindOne(i, FormatTime(t)); }

bool Statement::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Throw(db(), rc);
}

int64_t Statement::Exec() {
  while (Step()) {
  }
  return sqlite3_changes64(db());
}

std::string Statement::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<double> Statement::OptDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

std::optional<int64_t> Statement::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

util::Time Statement::Time(int col) const {
  auto t = OptTime(col);
  if (!t) throw Error(SQLITE_MISMATCH, "converting NULL to time is unsupported");
  return *t;
}

std::optional<util::Time> Statement::OptTime(int col) const {
  int type = sqlite3_column_type(st_, col);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type == SQLITE_TEXT && IsTimeDecl(sqlite3_column_decltype(st_, col))) {
    std::string text = Text(col);
    if (auto t = ParseTime(text)) return t;
    throw Error(SQLITE_MISMATCH, "unsupported time text \"" + text + "\"");
  }
  if (type == SQLITE_INTEGER && IsTimeDecl(sqlite3_column_decltype(st_, col))) {
    // Integers in a time column are seconds since 1970.
    return util::Time::FromUTC(util::SysNanos(std::chrono::seconds(Int64(col))));
  }
  throw Error(SQLITE_MISMATCH, "column " + std::to_string(col) + " does not hold a time value");
}

// ---- Connection ----

Connection::Connection(const std::string& path) {
  // The file itself is created owner-only by the Pool, once, before any
  // connection exists; here only SQLite touches it.
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(rc, "open " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 0);
  // Two writers meeting (ingestion, the metrics store, a request) wait for
  // each other instead of failing at once.
  sqlite3_busy_timeout(db_, 5000);
  char* err = nullptr;
  rc = sqlite3_exec(db_, "PRAGMA foreign_keys = 1; PRAGMA journal_mode = WAL;", nullptr, nullptr,
                    &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(rc, path + ": " + msg);
  }
}

Connection::~Connection() {
  assert(live_ == 0 && "a Statement outlived its connection");
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.st);
  if (db_) sqlite3_close_v2(db_);
}

Statement Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    Entry& e = it->second;
    lru_.splice(lru_.begin(), lru_, e.lru);
    if (inUse_.insert(e.st).second) {
      ++live_;
      return Statement(this, e.st, true);
    }
    // The cached handle belongs to a live statement: resetting or rebinding
    // it would pull the rows from under that one. Use a handle of our own.
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &st, nullptr);
    if (rc != SQLITE_OK) Throw(db_, rc);
    ++live_;
    return Statement(this, st, false);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) Throw(db_, rc);
  auto [pos, inserted] = cache_.emplace(std::string(sql), Entry{st, {}});
  lru_.push_front(&pos->first);
  pos->second.lru = lru_.begin();
  inUse_.insert(st);
  ++live_;
  Trim();
  return Statement(this, st, true);
}

void Connection::Return(sqlite3_stmt* st, bool cached) {
  --live_;
  if (!cached) {
    sqlite3_finalize(st);
    return;
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  inUse_.erase(st);
  Trim();
}

void Connection::Trim() {
  // Walk from the least recently used end; handles in use stay until they
  // come back (more than kCacheSize statements alive at once is not a case
  // worth more than a slightly larger cache).
  auto it = lru_.end();
  while (cache_.size() > kCacheSize && it != lru_.begin()) {
    --it;
    auto entry = cache_.find(**it);
    if (inUse_.count(entry->second.st)) continue;
    sqlite3_finalize(entry->second.st);
    it = lru_.erase(it);
    cache_.erase(entry);
  }
}

void Connection::ExecScript(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(rc, msg);
  }
}

int Connection::Progress(void* self) {
  auto* c = static_cast<Connection*>(self);
  return c->deadline_ && c->deadline_->Expired() ? 1 : 0;
}

void Connection::SetDeadline(const util::Deadline* d) {
  deadline_ = d;
  if (d)
    sqlite3_progress_handler(db_, 1000, &Connection::Progress, this);
  else
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

// ---- Lease ----

Lease::Lease(Pool* pool, std::unique_ptr<Connection> c, util::Deadline d)
    : pool_(pool), conn_(std::move(c)) {
  if (!d.Unbounded()) {
    deadline_ = std::make_unique<util::Deadline>(std::move(d));
    conn_->SetDeadline(deadline_.get());
  }
}

Lease::Lease(Lease&& o) noexcept
    : pool_(o.pool_), conn_(std::move(o.conn_)), deadline_(std::move(o.deadline_)) {}

Lease::~Lease() {
  if (!conn_) return;
  assert(conn_->LiveStatements() == 0 && "a Statement outlived its Lease");
  if (deadline_) conn_->SetDeadline(nullptr);
  pool_->Release(std::move(conn_));
}

// ---- Pool ----

Pool::Pool(std::string path, size_t maxIdle) : path_(std::move(path)), maxIdle_(maxIdle) {
  // The file holds the password hash and channel credentials: create it
  // owner-only (the -wal and -shm files take its permissions). O_EXCL makes
  // this touch only a file that did not exist, so no connection can hold a
  // lock on it that the close would drop.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

Pool::~Pool() { Close(); }

Lease Pool::Acquire(const util::Deadline& d) {
  if (d.Expired()) throw Error(SQLITE_INTERRUPT, "context deadline exceeded");
  std::unique_ptr<Connection> c;
  {
    std::lock_guard lk(mu_);
    if (closed_) throw Error(SQLITE_MISUSE, "sql: database is closed");
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!c) c = std::make_unique<Connection>(path_);
  {
    std::lock_guard lk(mu_);
    if (closed_) throw Error(SQLITE_MISUSE, "sql: database is closed");
    leased_.insert(c.get());
  }
  return Lease(this, std::move(c), d);
}

void Pool::Release(std::unique_ptr<Connection> c) {
  std::lock_guard lk(mu_);
  leased_.erase(c.get());
  if (closed_ || idle_.size() >= maxIdle_) return;  // closed by the unique_ptr
  idle_.push_back(std::move(c));
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    for (Connection* c : leased_) c->Interrupt();
  }
}

bool Pool::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace database
