#pragma once
// Records of the log subsystem shared over the API: stored lines, sources,
// search parameters, analytics and saved searches.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/json.hpp"
#include "util/time.hpp"

namespace models {

// One stored log line; also a live-stream message and a search result.
struct LogEntry {
  int64_t ID = 0;
  int64_t SourceID = 0;
  std::string SourceName;
  util::Time Timestamp;
  std::string Severity = "info";
  std::string Hostname;
  std::string Service;
  std::string Message;
  std::string Raw;
  std::optional<std::string> ParsedIP;
  std::optional<std::string> ParsedUser;
  std::optional<int64_t> ParsedStatus;
};

Json ToJson(const LogEntry& e);

// One row of log_sources.
struct LogSource {
  int64_t ID = 0;
  std::string Name;
  std::string Type;
  std::optional<std::string> Path;
  bool Enabled = false;
  bool AutoDiscovered = false;
  int64_t FilePosition = 0;
  std::optional<util::Time> LastReadAt;
  util::Time CreatedAt;
};

Json ToJson(const LogSource& s);

// Search parameters, filled from the query string by their keys.
struct LogSearchQuery {
  std::string Q;
  bool Regex = false;
  std::string IP;
  std::string Username;
  int64_t StatusCode = 0;
  std::string Severity;
  int64_t SourceID = 0;
  std::string SourceType;
  std::string From;
  std::string To;
  std::string TimeFrom;
  std::string TimeTo;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct LogListResponse {
  std::vector<LogEntry> Logs;
  int64_t Total = 0;
};

Json ToJson(const LogListResponse& r);

struct AnalyticsBucket {
  std::string Label;
  int64_t Count = 0;
};

Json ToJson(const AnalyticsBucket& b);
// Lists are always arrays, also when empty.
Json ToJson(const std::vector<LogEntry>& list);
Json ToJson(const std::vector<AnalyticsBucket>& list);

struct ErrorTrendPoint {
  std::string Hour;
  int64_t Count = 0;
};

struct LogAnalytics {
  std::vector<AnalyticsBucket> TopIPs;
  std::vector<AnalyticsBucket> TopErrors;
  std::vector<AnalyticsBucket> TopURLs;
  int64_t FailedLogins = 0;
  std::vector<AnalyticsBucket> ActiveUsers;
  std::vector<ErrorTrendPoint> ErrorTrend;
  int64_t TotalLogs = 0;
  std::map<std::string, int64_t> SeverityBreakdown;
};

Json ToJson(const LogAnalytics& a);

struct SavedSearch {
  int64_t ID = 0;
  std::string Name;
  std::string QueryJSON;
  util::Time CreatedAt;
};

Json ToJson(const SavedSearch& s);

}  // namespace models
