#pragma once
// Every statement of the firewall: its settings (through the settings store,
// so that their change notification fires), port rules, blocked addresses,
// suspicious-traffic findings and the reads of stored log lines that
// detection counts.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/settings_store.hpp"
#include "database/sqlite.hpp"
#include "models/firewall.hpp"
#include "util/deadline.hpp"
#include "util/time.hpp"

namespace firewall {

// The text of a lookup by id that finds no row.
inline constexpr std::string_view kNoRowsMessage = "sql: no rows in result set";

// A lookup by id found no row.
class NoRowError : public database::Error {
 public:
  NoRowError() : database::Error(SQLITE_NOTFOUND, std::string(kNoRowsMessage)) {}
};

struct DefaultPolicy {
  std::string Inbound = "allow";
  std::string Outbound = "allow";
};

// One address of the failed-authentication count and how many lines name it.
struct AuthFailureCount {
  std::string IP;
  int64_t Count = 0;
};

class Store {
 public:
  Store(std::shared_ptr<database::Pool> pool, database::SettingsStore& settings)
      : pool_(std::move(pool)), settings_(settings) {}

  // ---- settings ----
  // True exactly when the stored value is "true"; false without error when
  // the row is missing. Throws database::Error when the read fails.
  bool IsEnabled(const util::Deadline& d);
  void SetEnabled(const util::Deadline& d, bool enabled);
  // Each direction reads "allow" when its row is missing, empty or
  // unreadable; never throws.
  DefaultPolicy GetDefaultPolicy(const util::Deadline& d);
  // Any value other than exactly "allow" or "deny" is stored as "allow";
  // inbound first. Throws the first failure.
  void SetDefaultPolicy(const util::Deadline& d, std::string_view inbound,
                        std::string_view outbound);

  // ---- rules ----
  // Ordered by direction, then port. Throws database::Error.
  std::vector<models::FirewallRule> ListRules(const util::Deadline& d);
  // Stores an enabled rule ("tcp" for an empty protocol) and returns it.
  models::FirewallRule CreateRule(const util::Deadline& d, int64_t port, std::string_view protocol,
                                  std::string_view direction, std::string_view action,
                                  std::string_view comment);
  // Throws NoRowError when no rule has the id.
  models::FirewallRule GetRule(const util::Deadline& d, int64_t id);
  // An id without row is no error.
  void DeleteRule(const util::Deadline& d, int64_t id);
  int64_t CountRules(const util::Deadline& d);

  // ---- blocked addresses ----
  // Newest first.
  std::vector<models::FirewallBlockedIP> ListBlockedIPs(const util::Deadline& d);
  // Inserts the address unless it is already there, then returns its row
  // (for a repeat, the first reason and time).
  models::FirewallBlockedIP BlockIP(const util::Deadline& d, std::string_view ip,
                                    std::string_view reason);
  // Exact text match; an address that is not blocked is no error.
  void UnblockIP(const util::Deadline& d, std::string_view ip);
  // Returns the number of rows removed.
  int64_t ClearBlockedIPs(const util::Deadline& d);
  int64_t CountBlockedIPs(const util::Deadline& d);

  // ---- suspicious traffic ----
  // Inserts the finding with event_count 1, or on its key adds 1 to
  // event_count and replaces reason and last_seen.
  void UpsertSuspicious(const util::Deadline& d, std::string_view ip, int64_t port,
                        std::string_view protocol, std::string_view direction,
                        std::string_view reason, const util::Time& now);
  int64_t CountSuspicious(const util::Deadline& d);
  // Most recently seen first; a limit below 1 means 50.
  std::vector<models::SuspiciousTraffic> ListSuspicious(const util::Deadline& d, int64_t limit);
  // Throws NoRowError when no row has the id.
  models::SuspiciousTraffic GetSuspicious(const util::Deadline& d, int64_t id);
  void DeleteSuspicious(const util::Deadline& d, int64_t id);

  // ---- stored log lines, for detection ----
  // Addresses (parsed_ip) of failed-authentication lines at or after since,
  // with at least 5 lines each.
  std::vector<AuthFailureCount> AuthFailureCounts(const util::Deadline& d,
                                                  const util::Time& since);
  // Messages of "Failed password" / "Invalid user" lines at or after since,
  // at most limit of them, in no particular order.
  std::vector<std::string> FailedAuthMessages(const util::Deadline& d, const util::Time& since,
                                              int64_t limit);

 private:
  std::shared_ptr<database::Pool> pool_;
  database::SettingsStore& settings_;
};

}  // namespace firewall
