#pragma once
// Accounts and settings routes, and the health route.
#include "config/config.hpp"
#include "database/settings_store.hpp"
#include "database/user_store.hpp"
#include "http/request.hpp"

namespace handlers {

class Handler {
 public:
  // Whoever acts on a setting (the metrics engine's monitoring switch, ...)
  // subscribes to the settings store; this handler only stores values.
  Handler(database::UserStore& users, database::SettingsStore& settings, config::Config cfg)
      : users_(users), settings_(settings), Cfg(std::move(cfg)) {}

  static void Health(http::Request& req, http::Response& res);
  void Login(http::Request& req, http::Response& res);
  void Me(http::Request& req, http::Response& res);
  void ChangePassword(http::Request& req, http::Response& res);
  void GetSettings(http::Request& req, http::Response& res);
  void UpdateSetting(http::Request& req, http::Response& res);

 private:
  // Reads every setting into out; answers the route's error and returns
  // false on failure.
  bool LoadSettings(const util::Deadline& d, std::vector<models::Setting>& out,
                    http::Response& res);

  database::UserStore& users_;
  database::SettingsStore& settings_;

 public:
  config::Config Cfg;
};

}  // namespace handlers
