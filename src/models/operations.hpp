#pragma once
// Records of the operations views: the health summary and overview, the
// timeline, the correlation, the global search and the three reports.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/alert.hpp"
#include "models/json.hpp"
#include "models/log.hpp"
#include "models/metrics.hpp"
#include "util/time.hpp"

namespace models {

// One line of the health summary.
struct ResourceHealth {
  std::string Name;
  std::string Status;  // "healthy", "warning" or "critical"
  std::string Value;
  std::string Detail;  // empty: no key
  std::string Metric;
  double Raw = 0;
};

// An alert or a significant log line on the merged timeline.
struct TimelineEvent {
  std::string ID;    // "alert-12", "log-7"
  std::string Type;  // "alert" or "log"
  util::Time Timestamp;
  std::string Severity;
  std::string Title;
  std::string Message;
  std::string Source;  // log lines only; empty: no key
  std::string Metric;  // alerts only; empty: no key
};

struct OperationsOverview {
  std::vector<ResourceHealth> HealthSummary;
  int64_t ActiveAlerts = 0;
  int64_t CriticalAlerts = 0;
  int64_t WarningAlerts = 0;
  int64_t LogsLast24h = 0;
  int64_t CriticalLogs24h = 0;
  std::vector<TimelineEvent> RecentEvents;
  bool MonitoringActive = false;
};

struct CorrelationResult {
  util::Time Timestamp;  // as asked for, in its own offset
  std::string Window;    // duration text
  std::vector<MetricsSnapshot> Metrics;
  std::vector<LogEntry> Logs;
  std::vector<Alert> Alerts;
  std::string SpikeMetric;  // empty: no key
};

struct GlobalSearchResult {
  std::vector<Alert> Alerts;
  std::vector<LogEntry> Logs;
  int64_t Total = 0;
};

// Counts by label; keys come out sorted.
using CountMap = std::map<std::string, int64_t>;

struct HealthReport {
  util::Time GeneratedAt;
  std::string Period;
  std::vector<ResourceHealth> Summary;
  int64_t ActiveAlerts = 0;
  int64_t TotalAlerts = 0;
  int64_t LogCount = 0;
  int64_t ErrorLogs = 0;
};

struct AlertReport {
  util::Time GeneratedAt;
  std::string Period;
  int64_t Total = 0;
  CountMap ByLevel;
  CountMap ByStatus;
  std::vector<Alert> Alerts;
};

struct LogActivityReport {
  util::Time GeneratedAt;
  std::string Period;
  int64_t TotalLogs = 0;
  CountMap BySeverity;
  std::vector<AnalyticsBucket> TopSources;
  std::vector<AnalyticsBucket> TopErrors;
};

Json ToJson(const ResourceHealth& h);
Json ToJson(const std::vector<ResourceHealth>& list);
Json ToJson(const TimelineEvent& e);
Json ToJson(const std::vector<TimelineEvent>& list);
Json ToJson(const OperationsOverview& o);
Json ToJson(const CorrelationResult& c);
Json ToJson(const GlobalSearchResult& r);
Json ToJson(const HealthReport& r);
Json ToJson(const AlertReport& r);
Json ToJson(const LogActivityReport& r);

}  // namespace models
