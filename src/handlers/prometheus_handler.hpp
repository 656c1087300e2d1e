#pragma once
// GET /metrics: the Prometheus exposition of the registry's collectors.
// Off (404) unless a token is configured; then only
// "Authorization: Bearer <token>" gets the answer, everyone else 401.
#include <string>
#include <string_view>

#include "fleet/exposition.hpp"
#include "http/request.hpp"

namespace handlers {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

class PrometheusHandler {
 public:
  PrometheusHandler(const fleet::Registry& registry, std::string token)
      : registry_(registry), token_(std::move(token)) {}

  void GetMetrics(http::Request& req, http::Response& res);

 private:
  const fleet::Registry& registry_;
  std::string token_;
};

// Compares in time independent of where the texts differ (and of the
// secret's length).
bool TokenEquals(std::string_view given, std::string_view secret);

}  // namespace handlers
