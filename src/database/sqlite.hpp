#pragma once
// Thin RAII wrappers over the SQLite C API: a connection with a per-connection
// statement cache, a statement with variadic binding and typed columns, and a
// small pool that hands connections out under an optional deadline.
#include <sqlite3.h>

#include <cstdint>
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

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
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

  sqlite3* db_;
  sqlite3_stmt* st_;
};

class Connection {
 public:
  // Opens (creating when missing) the file and applies the connection settings.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A cached prepared statement for this SQL text.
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

 private:
  static int Progress(void* self);

  sqlite3* db_ = nullptr;
  struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, SvHash, std::equal_to<>> cache_;
  const util::Deadline* deadline_ = nullptr;
};

class Pool;

// A connection checked out of the pool; returns it when destroyed.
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
