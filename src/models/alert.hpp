#pragma once
// Records of the alert subsystem shared over the API: an alert, an alert
// rule and a notification channel, one row of their tables each.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.hpp"
#include "util/time.hpp"

namespace models {

// Open while Status is "active" or "acknowledged".
struct Alert {
  int64_t ID = 0;
  int64_t RuleID = 0;
  std::string Metric;
  std::string Level;
  std::string Status;
  std::string Title;
  std::string Message;
  double Value = 0;
  double Threshold = 0;
  std::optional<std::string> Comment;  // NULL column: no key; "" is written
  std::optional<std::string> AcknowledgedBy;
  std::optional<util::Time> AcknowledgedAt;
  std::optional<util::Time> ResolvedAt;
  util::Time CreatedAt;
};

struct AlertRule {
  int64_t ID = 0;
  std::string Metric;
  double Threshold = 0;
  std::string Level;
  bool Enabled = false;  // true exactly when the column holds 1
  util::Time CreatedAt;
};

struct NotificationChannel {
  std::string Type;
  bool Enabled = false;  // true exactly when the column holds 1
  std::string Config;    // the channel's JSON configuration as one text
  util::Time UpdatedAt;
};

// The answer of the alert listing: one page plus the count of every match.
struct AlertListResponse {
  std::vector<Alert> Alerts;
  int64_t Total = 0;
};

// Column values as the stores read them: 1 is on, anything else off.
inline bool EnabledFromColumn(int64_t v) { return v == 1; }

Json ToJson(const Alert& a);
Json ToJson(const AlertRule& r);
Json ToJson(const NotificationChannel& c);
Json ToJson(const AlertListResponse& r);
// Lists are always arrays, also when empty.
Json ToJson(const std::vector<Alert>& list);
Json ToJson(const std::vector<AlertRule>& list);
Json ToJson(const std::vector<NotificationChannel>& list);

}  // namespace models
