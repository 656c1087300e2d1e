#pragma once
// Thin RAII wrappers over the SQLite C API: a connection with a per-connection
// statement cache, a statement with variadic binding and typed columns, and a
// small pool that hands connections out under an optional deadline.
#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/deadline.hpp"
#include "util/time.hpp"

namespace database {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& msg) : std::runtime_error(msg), code_(code) {}
  int code() const { return code_; }
  // The statement was stopped because its deadline passed.
  bool DeadlineExceeded() const { return code_ == SQLITE_INTERRUPT; }

 private:
  int code_;
};

// A failure after a query started, while its rows were being read. Stores
// throw it where a route answers a query failure and a row failure
// differently.
class RowError : public Error {
 public:
  explicit RowError(const Error& e) : Error(e.code(), e.what()) {}
};

class Connection;

// A prepared statement checked out of its connection's cache (or, when the
// cached handle is already in use, a private handle finalised at the end).
// It must not outlive the Lease it was prepared on: the connection goes back
// to the pool, and another thread, when the lease ends. Debug builds check
// this when the lease is returned.
class Statement {
 public:
  Statement(Connection* conn, sqlite3_stmt* st, bool cached) : conn_(conn), st_(st), cached_(cached) {}
  Statement(Statement&& o) noexcept : conn_(o.conn_), st_(o.st_), cached_(o.cached_) { o.st_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  template <typename... Args>
  Statement& Bind(const Args&... args) {
    int i = 1;
    (BindOne(i++, args), ...);
    return *this;
  }

  // Advances to the next row; false when done. Throws Error on failure.
  bool Step();
  // Runs to completion; returns the number of rows changed.
  int64_t Exec();

  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int64_t Int64(int col) const { return sqlite3_column_int64(st_, col); }
  double Double(int col) const { return sqlite3_column_double(st_, col); }
  std::string Text(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<double> OptDouble(int col) const;
  std::optional<int64_t> OptInt64(int col) const;
  // A time value from a column declared DATETIME, DATE or TIMESTAMP; throws
  // when the column holds text that no time form matches, or another type.
  util::Time Time(int col) const;
  std::optional<util::Time> OptTime(int col) const;

  sqlite3_stmt* raw() const { return st_; }

 private:
  void BindOne(int i, std::nullptr_t);
  void BindOne(int i, int v) { Check(sqlite3_bind_int64(st_, i, v)); }
  void BindOne(int i, int64_t v) { Check(sqlite3_bind_int64(st_, i, v)); }
  void BindOne(int i, uint64_t v) { Check(sqlite3_bind_int64(st_, i, static_cast<int64_t>(v))); }
  void BindOne(int i, bool v) { Check(sqlite3_bind_int64(st_, i, v ? 1 : 0)); }
  void BindOne(int i, double v) { Check(sqlite3_bind_double(st_, i, v)); }
  void BindOne(int i, std::string_view v);
  void BindOne(int i, const std::string& v) { BindOne(i, std::string_view(v)); }
  void BindOne(int i, const char* v) { BindOne(i, std::string_view(v)); }
  void BindOne(int i, const util::Time& t);
  template <typename T>
  void BindOne(int i, const std::optional<T>& v) {
    if (v)
      BindOne(i, *v);
    else
      BindOne(i, nullptr);
  }
  void Check(int rc) const;
  sqlite3* db() const;

  Connection* conn_;
  sqlite3_stmt* st_;
  bool cached_;
};

class Connection {
 public:
  // Most recently used statements kept prepared per connection. Callers that
  // build SQL from their input (log search filters) would otherwise grow the
  // cache without end.
  static constexpr size_t kCacheSize = 64;

  // Opens (creating when missing) the file and applies the connection
  // settings. Errors name the file.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement for this SQL text, from the cache when its handle is
  // free. Two live statements of the same text get two handles, so they never
  // reset each other.
  Statement Prepare(std::string_view sql);
  // Runs a batch of statements without parameters.
  void ExecScript(const char* sql);

  template <typename... Args>
  int64_t Exec(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    st.Bind(args...);
    return st.Exec();
  }

  int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  void SetDeadline(const util::Deadline* d);
  void Interrupt() { sqlite3_interrupt(db_); }
  sqlite3* raw() { return db_; }

  // For tests and checks: statements handed out and not yet destroyed, and
  // the number of handles held in the cache.
  int LiveStatements() const { return live_; }
  size_t CachedStatements() const { return cache_.size(); }

 private:
  friend class Statement;
  struct Entry {
    sqlite3_stmt* st;
    std::list<const std::string*>::iterator lru;  // position in lru_
  };
  struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A statement ends: its cached handle becomes free again.
  void Return(sqlite3_stmt* st, bool cached);
  // Drops least recently used free handles beyond kCacheSize.
  void Trim();
  static int Progress(void* self);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Entry, SvHash, std::equal_to<>> cache_;
  std::list<const std::string*> lru_;            // keys of cache_, most recent first
  std::unordered_set<sqlite3_stmt*> inUse_;      // cached handles held by a Statement
  int live_ = 0;
  const util::Deadline* deadline_ = nullptr;
};

class Pool;

// A connection checked out of the pool; returns it when destroyed. Every
// Statement prepared on it must be destroyed first.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> c, util::Deadline d);
  Lease(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  ~Lease();
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<util::Deadline> deadline_;
};

class Pool {
 public:
  // Creates the database file owner-only when it is missing. Nothing else
  // outside SQLite ever opens the file: closing any descriptor on it would
  // drop the locks that SQLite's connections in this process hold, and a
  // second process could then checkpoint and remove the journal under them.
  explicit Pool(std::string path, size_t maxIdle = 8);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Checks a connection out. A bounded deadline interrupts statements that
  // outlive it. Throws Error when the pool is closed or the file cannot be opened.
  Lease Acquire(const util::Deadline& d = {});
  // Interrupts statements in flight and closes every connection; connections
  // still leased are closed when they come back.
  void Close();
  bool Closed() const;
  const std::string& Path() const { return path_; }

 private:
  friend class Lease;
  void Release(std::unique_ptr<Connection> c);

  std::string path_;
  size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::unordered_set<Connection*> leased_;
  bool closed_ = false;
};

}  // namespace database
