#pragma once
// Records of the firewall subsystem shared over the API: port rules, blocked
// addresses, the status answer and suspicious-traffic findings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.hpp"
#include "util/time.hpp"

namespace models {

struct FirewallRule {
  int64_t ID = 0;
  int64_t Port = 0;
  std::string Protocol;
  std::string Direction;
  std::string Action;
  std::string Comment;  // a NULL column reads as ""; "" is left out of the JSON
  bool Enabled = false;  // true exactly when the column holds 1
  util::Time CreatedAt;
};

struct FirewallBlockedIP {
  int64_t ID = 0;
  std::string IP;
  std::string Reason;  // "" when none was given (a NULL column reads as "")
  util::Time BlockedAt;
};

struct FirewallStatus {
  bool Enabled = false;
  int64_t MonitorPort = 0;
  int64_t ProtectedPort = 0;
  std::string DefaultInbound = "allow";
  std::string DefaultOutbound = "allow";
  int64_t RuleCount = 0;
  int64_t BlockedIPCount = 0;
  bool IptablesOK = false;
  std::string IptablesError;  // left out of the JSON when empty
};

struct SuspiciousTraffic {
  int64_t ID = 0;
  std::string IP;
  int64_t Port = 0;
  std::string Protocol;
  std::string Direction;
  int64_t EventCount = 0;
  std::string Reason;
  util::Time FirstSeen;
  util::Time LastSeen;
};

Json ToJson(const FirewallRule& r);
Json ToJson(const FirewallBlockedIP& b);
Json ToJson(const FirewallStatus& s);
Json ToJson(const SuspiciousTraffic& s);
Json ToJson(const std::vector<FirewallRule>& list);
Json ToJson(const std::vector<FirewallBlockedIP>& list);
Json ToJson(const std::vector<SuspiciousTraffic>& list);

}  // namespace models
