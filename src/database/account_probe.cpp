/*
 * Answers whether DataDir/torvane.db holds any user without creating or writing anything. It
 * checks that the file exists, opens it read-only, then runs two one-value queries: whether a
 * users table exists, then whether it has a row. A missing file or table means false; any read
 * failure throws runtime_error naming the file.
 */
#include "database/account_probe.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace database {

namespace {

// Asking sqlite_master first lets a database without a users table count as empty instead of
// failing to prepare the next query.
constexpr const char* kUsersTableExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'users'";
// EXISTS gives 0 or 1 and stops at the first row found.
constexpr const char* kAnyUser = "SELECT EXISTS (SELECT 1 FROM users)";

// The deleters close the handle and finalize the statement on every exit, including the throws.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// The first column of the one-row answer as a number.
long long Scalar(sqlite3* db, const char* sql, const std::string& path) {
  sqlite3_stmt* raw = nullptr;
  // When prepare fails, rc is not SQLITE_ROW, so the throw below reports the prepare error.
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, FinalizeStmt> st(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW) throw std::runtime_error("read " + path + ": " + sqlite3_errmsg(db));
  return sqlite3_column_int64(st.get(), 0);
}

}  // namespace

bool HasAccounts(const std::string& dataDir) {
  const std::string path = (std::filesystem::path(dataDir) / "torvane.db").string();
  std::error_code ec;
  // The error_code form turns an unreadable directory into a runtime_error naming the file instead
  // of a filesystem_error.
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) throw std::runtime_error("read " + path + ": " + ec.message());
  // Opening read-only never creates the file.
  if (!exists) return false;

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Wrapped before the check because the open can hand back a handle even when it fails, which
  // carries the better message.
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("open " + path + ": " +
                             (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // A running server may be writing; wait for it rather than fail.
  sqlite3_busy_timeout(db.get(), 5000);
  if (Scalar(db.get(), kUsersTableExists, path) == 0) return false;
  return Scalar(db.get(), kAnyUser, path) != 0;
}

}  // namespace database
