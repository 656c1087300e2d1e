/*
 * Wraps one raw SQLite handle that the constructor opens and the destructor closes. Query prepares
 * a single statement, steps through every row and turns each column into text, or into nullopt for
 * NULL. Scalar and Lines are built on Query. Exec goes through sqlite3_exec, so it can run several
 * statements at once. Each failure throws std::runtime_error with the SQL text or path and
 * SQLite's message.
 */
#include "support/db_probe.hpp"

#include <stdexcept>

namespace tvtest {

DbProbe::DbProbe(const std::string& path, bool writable) {
  int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  // sqlite3_open_v2 can hand back a handle even when opening fails. The message is read from that
  // handle when there is one, and the handle is closed before throwing. The flags omit
  // SQLITE_OPEN_CREATE, so a missing file fails instead of being created.
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw std::runtime_error("open " + path + ": " + msg);
  }
  // Waits up to 5000 ms on locks held by another connection instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
}

DbProbe::~DbProbe() {
  if (db_) sqlite3_close_v2(db_);
}

std::vector<Row> DbProbe::Query(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error("prepare " + sql + ": " + sqlite3_errmsg(db_));
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Row row;
    for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
      if (sqlite3_column_type(st, i) == SQLITE_NULL) {
        row.emplace_back(std::nullopt);
      } else {
        // The text is fetched before its byte count, and the string is built from that length, so
        // embedded NUL bytes survive.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.emplace_back(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
      }
    }
    rows.push_back(std::move(row));
  }
  // The error text is read before sqlite3_finalize, which releases the statement, and the throw
  // comes after it.
  std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error("step " + sql + ": " + err);
  return rows;
}

std::string DbProbe::Scalar(const std::string& sql) {
  auto rows = Query(sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0])
    throw std::runtime_error("no value for " + sql);
  return *rows[0][0];
}

void DbProbe::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("exec " + sql + ": " + msg);
  }
}

std::vector<std::string> DbProbe::Lines(const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : Query(sql)) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += "|";
      line += row[i] ? *row[i] : "NULL";
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace tvtest
