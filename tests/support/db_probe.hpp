#pragma once
// Direct access to a server's database file from a test, with the plain
// SQLite C API (read-only unless asked otherwise).
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace tvtest {

using Row = std::vector<std::optional<std::string>>;  // every column as text, NULL as nullopt

class DbProbe {
 public:
  // Throws std::runtime_error when the file cannot be opened.
  explicit DbProbe(const std::string& path, bool writable = false);
  ~DbProbe();
  DbProbe(const DbProbe&) = delete;
  DbProbe& operator=(const DbProbe&) = delete;

  // All rows of a query without parameters; throws on failure.
  std::vector<Row> Query(const std::string& sql);
  // First column of the first row; throws when there is no row or it is NULL.
  std::string Scalar(const std::string& sql);
  long long Count(const std::string& table) { return std::stoll(Scalar("SELECT COUNT(*) FROM " + table)); }
  // Runs statements without results; throws on failure.
  void Exec(const std::string& sql);
  // Rows rendered as "a|b|c" (NULL as "NULL"), handy for whole-table comparisons.
  std::vector<std::string> Lines(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tvtest
