#pragma once
// Accounts and settings routes, and the health route.
#include <memory>

#include "config/config.hpp"
#include "database/sqlite.hpp"
#include "http/request.hpp"

namespace handlers {

// What the settings route needs of the metrics engine.
class monitoringController {
 public:
  virtual ~monitoringController() = default;
  virtual void InvalidateEnabledCache() = 0;
};

class Handler {
 public:
  Handler(std::shared_ptr<database::Pool> db, config::Config cfg, monitoringController* metrics)
      : DB(std::move(db)), Cfg(std::move(cfg)), Metrics(metrics) {}

  static void Health(http::Request& req, http::Response& res);
  void Login(http::Request& req, http::Response& res);
  void Me(http::Request& req, http::Response& res);
  void ChangePassword(http::Request& req, http::Response& res);
  void GetSettings(http::Request& req, http::Response& res);
  void UpdateSetting(http::Request& req, http::Response& res);

  std::shared_ptr<database::Pool> DB;
  config::Config Cfg;
  monitoringController* Metrics;
};

}  // namespace handlers
