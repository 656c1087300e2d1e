#pragma once
// Records of the log subsystem shared over the API: one stored log line and
// one bucket of a count-by-label answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.hpp"
#include "util/time.hpp"

namespace models {

struct LogEntry {
  int64_t ID = 0;
  int64_t SourceID = 0;
  std::string SourceName;  // empty: no key
  util::Time Timestamp;
  std::string Severity;
  std::string Hostname;  // empty: no key
  std::string Service;   // empty: no key
  std::string Message;
  std::string Raw;
  std::optional<std::string> ParsedIP;
  std::optional<std::string> ParsedUser;
  std::optional<int64_t> ParsedStatus;
};

struct AnalyticsBucket {
  std::string Label;
  int64_t Count = 0;
};

Json ToJson(const LogEntry& e);
Json ToJson(const AnalyticsBucket& b);
// Lists are always arrays, also when empty.
Json ToJson(const std::vector<LogEntry>& list);
Json ToJson(const std::vector<AnalyticsBucket>& list);

}  // namespace models
