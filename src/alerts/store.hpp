#pragma once
// The alert subsystem's SQL: every statement over alerts, alert_rules and
// notification_channels lives here.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/secrets.hpp"
#include "database/sqlite.hpp"
#include "models/alert.hpp"
#include "util/deadline.hpp"

namespace alerts {

// The newest open alert of one rule, as the engine needs it.
struct OpenAlert {
  int64_t ruleID = 0;
  int64_t id = 0;
  // What the alert said when it opened, for observers of its resolution.
  std::string title;
  std::string message;
};

// One alerts row: id, rule_id, metric, level, status, title, message,
// value, threshold, comment, acknowledged_by, acknowledged_at, resolved_at,
// created_at, in that order. Shared by every reader of the alerts table.
models::Alert ReadAlertRow(const database::Statement& st);

class Store {
 public:
  // With `secrets`, channel secrets are sealed on the way in; without it
  // (tests of other parts) configs are stored as given. Listed configs are
  // masked either way.
  explicit Store(std::shared_ptr<database::Pool> pool, std::shared_ptr<const SecretBox> secrets = nullptr)
      : pool_(std::move(pool)), secrets_(std::move(secrets)) {}

  // Every method throws database::Error when its statement fails (a passed
  // deadline included); the readers that say so throw database::RowError
  // when a row cannot be read.

  // ---- rules ----

  // Every rule (enabled or not) by metric, then threshold ascending. A row
  // that cannot be read ends the call with RowError.
  std::vector<models::AlertRule> ListRules(const util::Deadline& d);
  // Changes the threshold, then the switch, each only when given, as two
  // separate statements. No such rule is no error.
  void UpdateRule(const util::Deadline& d, int64_t id, std::optional<double> threshold,
                  std::optional<bool> enabled);

  // ---- alerts, for the engine ----

  // The newest open ("active" or "acknowledged") alert of every rule that
  // has one, in one query.
  std::vector<OpenAlert> OpenAlerts(const util::Deadline& d);
  // Inserts an "active" alert with a's rule id, metric, level, title,
  // message, value and threshold; created_at takes the column default.
  // Returns the new row id.
  int64_t InsertAlert(const util::Deadline& d, const models::Alert& a);
  // Sets "resolved" and resolved_at (now, UTC), whatever the status.
  void ResolveAlert(const util::Deadline& d, int64_t id);

  // ---- alerts, for the API ----

  // One page of the alerts matching the non-empty filters, newest first,
  // and the count of every match. A limit of 0 or less means 50. Rows that
  // cannot be read are left out.
  models::AlertListResponse ListAlerts(const util::Deadline& d, std::string_view status,
                                       std::string_view level, std::string_view search, int64_t limit,
                                       int64_t offset);
  // Open alerts, critical first, then warning, then the rest; newest first
  // within each.
  std::vector<models::Alert> ListActive(const util::Deadline& d);
  // Acknowledges the alert when it is "active"; otherwise changes nothing.
  void Acknowledge(const util::Deadline& d, int64_t id, std::string_view user, std::string_view comment);
  // Replaces the comment in any status.
  void UpdateComment(const util::Deadline& d, int64_t id, std::string_view comment);
  // Deletes every alert; returns how many.
  int64_t ClearAll(const util::Deadline& d);

  // ---- notification channels ----

  // Every channel row in the table's storage order (seeded: email, telegram,
  // discord), configs as stored (secrets sealed). RowError when a row
  // cannot be read.
  std::vector<models::NotificationChannel> LoadChannels(const util::Deadline& d);
  // Every channel by type, for API clients: secrets replaced by the mask.
  std::vector<models::NotificationChannel> ListNotifications(const util::Deadline& d);
  // Inserts or replaces the channel row. Secret members are sealed; a
  // secret given as the mask keeps the stored value. Neither the type nor
  // the config is checked otherwise: a config that is not a JSON object is
  // stored as given.
  void UpdateNotification(const util::Deadline& d, std::string_view type, bool enabled,
                          std::string_view config);

 private:
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<const SecretBox> secrets_;
  // Channel updates read the stored config to keep masked secrets; one at a
  // time, so two updates of one channel cannot interleave their read and
  // write.
  std::mutex channelWrite_;
};

}  // namespace alerts
