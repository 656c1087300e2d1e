#pragma once
// The operations views' SQL: every query over alerts and logs behind the
// overview, the timeline, the correlation, the global search and the
// reports. Snapshots are read through the metrics store. None of these
// operations fails: a query that fails or a row that cannot be read only
// makes the answer shorter.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "models/log.hpp"
#include "models/operations.hpp"
#include "util/deadline.hpp"
#include "util/time.hpp"

namespace operations {

// Log rows as the correlation and the search read them.
std::vector<models::LogEntry> scanLogs(database::Statement& st);
// Newest first; the order among equal times is not fixed.
void sortTimeline(std::vector<models::TimelineEvent>& events);

class Store {
 public:
  explicit Store(std::shared_ptr<database::Pool> db) : db_(std::move(db)) {}

  // The health summary of `latest` (may be null), the alert and log counts
  // and the 15 newest events of the last 24 hours.
  models::OperationsOverview GetOverview(const util::Deadline& d,
                                         const models::MetricsSnapshot* latest, bool monitoring);

  // Alerts and warning-or-worse log lines, newest first, at most `limit`
  // (50 when 0 or less). The bounds are compared as text with the stored
  // time texts, exactly as given; an empty bound is no bound.
  std::vector<models::TimelineEvent> GetTimeline(const util::Deadline& d, std::string_view since,
                                                 std::string_view until, int64_t limit);

  // Snapshots, log lines and alerts within half the window on each side of
  // `at`, and the resource that spiked.
  models::CorrelationResult Correlate(const util::Deadline& d, const util::Time& at,
                                      std::chrono::nanoseconds window);

  // Alerts and log lines whose texts contain q (a LIKE pattern: % and _
  // inside it are wildcards), at most `limit` of each (20 below 1).
  models::GlobalSearchResult GlobalSearch(const util::Deadline& d, std::string_view q,
                                          int64_t limit);

  models::HealthReport GenerateHealthReport(const util::Deadline& d, int64_t hours,
                                            const models::MetricsSnapshot* latest);
  models::AlertReport GenerateAlertReport(const util::Deadline& d, int64_t hours);
  models::LogActivityReport GenerateLogReport(const util::Deadline& d, int64_t hours);

 private:
  std::shared_ptr<database::Pool> db_;
};

}  // namespace operations
