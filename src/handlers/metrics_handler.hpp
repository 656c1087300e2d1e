#pragma once
// Metrics routes: history, top applications and the live metrics stream.
#include <string>

#include "http/request.hpp"
#include "metrics/engine.hpp"

namespace handlers {

class MetricsHandler {
 public:
  MetricsHandler(metrics::Engine& engine, std::string jwtSecret)
      : engine_(engine), jwtSecret_(std::move(jwtSecret)) {}

  void GetHistory(http::Request& req, http::Response& res);
  void GetApplications(http::Request& req, http::Response& res);
  void WebSocket(http::Request& req, http::Response& res);

 private:
  metrics::Engine& engine_;
  std::string jwtSecret_;
};

// The token of a stream request: the `token` query parameter, else the
// Authorization header with an optional "Bearer " prefix.
std::string StreamToken(const http::Request& req);

}  // namespace handlers
