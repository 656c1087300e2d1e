/*
 * Serves the metrics routes from one engine. The history route returns a window of stored
 * snapshots plus the newest live one. The applications route returns the tracker's top entries.
 * The stream route checks a token before handing the connection to the hub's stream set. Each
 * successful answer is built as one JSON object and written once through the response.
 */
#include "handlers/metrics_handler.hpp"

#include <algorithm>
#include <charconv>

#include "http/token.hpp"
#include "http/stream.hpp"

namespace handlers {

using namespace std::chrono;

void MetricsHandler::GetHistory(http::Request& req, http::Response& res) {
  // Unknown ranges keep the 300-second default but the text is echoed as given, so range=2h reads
  // five minutes of history and still reports "2h".
  std::string range = req.Query("range").value_or("5m");
  seconds d(300);
  if (range == "1m")
    d = seconds(60);
  else if (range == "5m")
    d = seconds(300);
  else if (range == "1h")
    d = seconds(3600);
  else if (range == "24h")
    d = seconds(86400);

  std::vector<models::MetricsSnapshot> points;
  try {
    // Any exception from the engine becomes a 500; the 10-second deadline also ends early when the
    // client hangs up.
    points = engine_.History(req.DeadlineAfter(milliseconds(10000)), d);
  } catch (const std::exception&) {
    return res.Error(500, "failed to load metrics history");
  }
  models::Json j = models::Json::object();
  j["range"] = range;
  models::Json arr = models::Json::array();
  for (const auto& p : points) arr.push_back(models::ToJson(p));
  j["points"] = std::move(arr);
  // current is added only when the hub holds a snapshot.
  if (auto cur = engine_.hub().Latest()) j["current"] = models::ToJson(*cur);
  j["monitoring_enabled"] = engine_.IsEnabled();
  res.Json(200, j);
}

void MetricsHandler::GetApplications(http::Request& req, http::Response& res) {
  std::string raw = req.Query("limit").value_or("5");
  // A whole decimal number with an optional sign; anything else counts as 0.
  std::string_view digits = raw;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  long long parsed = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) parsed = 0;
  // For example, "+7" gives 7, "abc" or "" gives 0, any negative value becomes -1, and 99999999999
  // is clamped to 1073741824 before the narrowing to int.
  int limit = static_cast<int>(std::clamp<long long>(parsed, -1, 1 << 30));
  auto apps = engine_.tracker().TopApplications(limit);
  models::Json j = models::Json::object();
  models::Json arr = models::Json::array();
  for (const auto& a : apps) arr.push_back(models::ToJson(a));
  j["applications"] = std::move(arr);
  j["updated_at"] = util::FormatRFC3339(util::Time::NowUTC());
  res.Json(200, j);
}

std::string StreamToken(const http::Request& req) {
  std::string token = req.Query("token").value_or("");
  if (!token.empty()) return token;
  std::string_view h = req.Header("Authorization");
  if (h.size() > 7 && h.substr(0, 7) == "Bearer ") h.remove_prefix(7);
  return std::string(h);
}

void MetricsHandler::WebSocket(http::Request& req, http::Response& res) {
  std::string token = StreamToken(req);
  // The query parameter wins over the header. Only a parse that throws rejects the token, and its
  // claims are not kept.
  if (token.empty()) return res.Error(401, "missing token");
  try {
    auth::ParseToken(token, jwtSecret_);
  } catch (const std::exception&) {
    return res.Error(401, "invalid token");
  }
  http::AcceptStream(res, engine_.hub().streams());
}

}  // namespace handlers
