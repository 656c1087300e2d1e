#pragma once
// All SQL of the log subsystem: sources, stored lines, search, analytics,
// saved searches and the retention setting.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "models/log.hpp"
#include "util/deadline.hpp"
#include "util/time.hpp"

namespace logs {

// A refusal with a message meant for the caller ("path is a directory",
// "log source already exists", "invalid regex: ...").
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No row has the given id.
class NoRows : public database::Error {
 public:
  NoRows() : database::Error(SQLITE_NOTFOUND, "sql: no rows in result set") {}
};

// The regular expression of a search does not compile.
class InvalidRegex : public StoreError {
 public:
  using StoreError::StoreError;
};

// Largest page of a search and of an export.
inline constexpr int64_t kSearchMaxLimit = 500;
inline constexpr int64_t kExportMaxLimit = 10000;
// Regular-expression searches look at no more than this many newest lines.
inline constexpr int kRegexScanLimit = 5000;

class Store {
 public:
  explicit Store(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  // ---- sources ----

  // Registers every discovery candidate that is not registered yet; the
  // number of candidates. Throws database::Error at the first failing insert.
  int DiscoverAndRegister(const util::Deadline& d, const std::string& root = "");
  std::vector<models::LogSource> ListSources(const util::Deadline& d);
  // Throws NoRows when the id does not exist.
  models::LogSource GetSource(const util::Deadline& d, int64_t id);
  // Throws StoreError with the refusal, or database::Error.
  models::LogSource CreateSource(const util::Deadline& d, const std::string& name,
                                 const std::string& path);
  void UpdateSource(const util::Deadline& d, int64_t id, bool enabled);
  // Throws NoRows, StoreError for an auto-discovered source, or database::Error.
  void DeleteSource(const util::Deadline& d, int64_t id);

  // ---- stored lines ----

  void UpdatePosition(const util::Deadline& d, int64_t sourceID, int64_t position);
  int64_t InsertLog(const util::Deadline& d, int64_t sourceID, const models::LogEntry& e);
  bool LogExists(const util::Deadline& d, int64_t sourceID, std::string_view raw,
                 const util::Time& t);

  // Stores the entries of one source, in order, grouped into transactions
  // for speed; each line still succeeds or fails on its own. Sets each
  // entry's ID to its new row id, or to 0 when it was not stored. When
  // `position` is given it is saved with the last group, so that the lines
  // and the position reach the disk together.
  void InsertLogs(int64_t sourceID, std::vector<models::LogEntry>& entries,
                  std::optional<int64_t> position);

  // ---- retention ----

  // The retention period in days: 7 when the row is missing or its value
  // does not begin with a positive number. Throws database::Error when the
  // query fails.
  int64_t GetRetentionDays(const util::Deadline& d);
  void SetRetentionDays(const util::Deadline& d, int64_t days);
  // Deletes the lines stored with a time more than `days` days ago.
  int64_t Cleanup(const util::Deadline& d, int64_t days);

  // ---- search, analytics, saved searches ----

  // Throws InvalidRegex, or database::Error when a query fails.
  models::LogListResponse SearchAdvanced(const util::Deadline& d, const models::LogSearchQuery& q,
                                         int64_t maxLimit);
  // Never fails: a part whose query fails stays empty.
  models::LogAnalytics GetAnalytics(const util::Deadline& d, const std::string& from,
                                    const std::string& to);
  std::vector<models::SavedSearch> ListSavedSearches(const util::Deadline& d);
  models::SavedSearch CreateSavedSearch(const util::Deadline& d, const std::string& name,
                                        const std::string& query);
  models::SavedSearch GetSavedSearch(const util::Deadline& d, int64_t id);
  void DeleteSavedSearch(const util::Deadline& d, int64_t id);

 private:
  std::shared_ptr<database::Pool> pool_;
};

// The leading decimal integer of a text (blanks skipped, optional sign,
// digits; 0 when it does not begin with a number; clamped to int64).
int64_t LeadingInt(std::string_view text);

// The requested path of a line: the first `"` followed by GET, POST, PUT,
// DELETE, PATCH, HEAD or OPTIONS, one or more blanks (space, tab, CR, LF, FF)
// and then the run of non-blank bytes that follows; nullopt when no `"` is
// followed so. Byte-wise, so any bytes are read.
std::optional<std::string_view> RequestPath(std::string_view raw);

// CSV of the entries: a header record, then one record per entry.
std::string ExportLogsCSV(const std::vector<models::LogEntry>& entries);

}  // namespace logs
