#pragma once
// The alert subsystem's SQL: every statement over alerts, alert_rules and
// notification_channels lives here.
#include <memory>
#include <vector>

#include "database/sqlite.hpp"
#include "models/alert.hpp"
#include "util/deadline.hpp"

namespace alerts {

class Store {
 public:
  explicit Store(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  // Every channel row in the table's storage order (seeded: email, telegram,
  // discord), configs as stored. Throws database::Error when the query
  // cannot run and database::RowError when a row cannot be read.
  std::vector<models::NotificationChannel> LoadChannels(const util::Deadline& d);

 private:
  std::shared_ptr<database::Pool> pool_;
};

}  // namespace alerts
