#pragma once
// Log routes: sources and discovery, search, analytics, export, saved
// searches, retention, and the live log stream.
#include <string>

#include "http/request.hpp"
#include "logs/engine.hpp"
#include "models/log.hpp"

namespace handlers {

class LogsHandler {
 public:
  LogsHandler(logs::Engine& engine, std::string jwtSecret)
      : engine_(engine), jwtSecret_(std::move(jwtSecret)) {}

  void ListSources(http::Request& req, http::Response& res);
  void CreateSource(http::Request& req, http::Response& res);
  void UpdateSource(http::Request& req, http::Response& res);
  void DeleteSource(http::Request& req, http::Response& res);
  void Discover(http::Request& req, http::Response& res);
  void SearchLogs(http::Request& req, http::Response& res);
  void GetAnalytics(http::Request& req, http::Response& res);
  void ExportLogs(http::Request& req, http::Response& res);
  void ListSavedSearches(http::Request& req, http::Response& res);
  void CreateSavedSearch(http::Request& req, http::Response& res);
  void DeleteSavedSearch(http::Request& req, http::Response& res);
  void GetRetention(http::Request& req, http::Response& res);
  void SetRetention(http::Request& req, http::Response& res);
  void WebSocket(http::Request& req, http::Response& res);

 private:
  logs::Engine& engine_;
  std::string jwtSecret_;
};

// Fills the search parameters from the query string in their fixed order;
// the first value that does not parse ends the filling, leaving it and the
// later ones zero or empty.
models::LogSearchQuery BindLogSearchQuery(const http::Request& req);

}  // namespace handlers
