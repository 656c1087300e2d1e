/*
 * Maps alert routes onto calls on the alerts store and the notifier, each bounded by a deadline
 * taken from the request. Path ids and paging values go through a strict decimal reader. Body
 * fields go through a body decoder whose ok() is checked once, after every field has been read. A
 * store failure answers 500 with a fixed message, so no store text reaches the client, while input
 * found malformed answers 400 before the store is called. Lists are answered as JSON and most
 * changes as a short message.
 */
#include "handlers/alerts_handler.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "http/body.hpp"

namespace handlers {

using namespace std::chrono_literals;

namespace {

// Budget for calls that touch one alert, rule or channel, or read a short list.
constexpr auto kTimeout = 5000ms;
// Used for the paged alert list and for ClearAll.
constexpr auto kListTimeout = 10000ms;
// Budget for the test message, which waits on the channel's peer.
constexpr auto kTestTimeout = 15000ms;

// A decimal integer with an optional sign and nothing else; nullopt for
// anything else, also out of the 64-bit range.
std::optional<int64_t> parseInt(std::string_view s) {
  // One leading '+' is dropped by hand, and a sign after it, as in "+-5", is refused, so at most
  // one sign is ever accepted.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  // from_chars reads an optional '-' and digits; ec is set when no digit is found or the value
  // overflows int64_t.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text also fails: "12x" stops at 'x', so end misses the string's end and the result is
  // nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A path id: nullopt answers the route's 400.
std::optional<int64_t> pathID(const http::Request& req) { return parseInt(req.Param("id")); }

// A paging parameter: absent takes the default; text that is not a number
// counts as 0.
int64_t queryInt(const http::Request& req, std::string_view name, int64_t dflt) {
  auto v = req.Query(name);
  if (!v) return dflt;
  // "limit=abc" gives 0 here rather than the default of 50; what 0 means is left to the store.
  return parseInt(*v).value_or(0);
}

}  // namespace

void AlertsHandler::ListAlerts(http::Request& req, http::Response& res) {
  const std::string status = req.Query("status").value_or("");
  const std::string level = req.Query("level").value_or("");
  const std::string q = req.Query("q").value_or("");
  const int64_t limit = queryInt(req, "limit", 50);
  const int64_t offset = queryInt(req, "offset", 0);
  models::AlertListResponse out;
  try {
    out = store_.ListAlerts(req.DeadlineAfter(kListTimeout), status, level, q, limit, offset);
  } catch (const database::Error&) {
    return res.Error(500, "failed to load alerts");
  }
  res.Json(200, models::ToJson(out));
}

void AlertsHandler::ListActive(http::Request& req, http::Response& res) {
  std::vector<models::Alert> list;
  try {
    list = store_.ListActive(req.DeadlineAfter(kTimeout));
  } catch (const database::Error&) {
    return res.Error(500, "failed to load active alerts");
  }
  res.Json(200, models::ToJson(list));
}

void AlertsHandler::Acknowledge(http::Request& req, http::Response& res) {
  auto id = pathID(req);
  if (!id) return res.Error(400, "invalid alert id");
  http::BodyDecoder body(req.Body());
  // The comment is optional and defaults to empty; a decoding failure is caught by the ok() check
  // below.
  const std::string comment = body.String("comment").value_or("");
  if (!body.ok()) return res.Error(400, "invalid request");
  try {
    // The acting user comes from the request, not from the body.
    store_.Acknowledge(req.DeadlineAfter(kTimeout), *id, req.username, comment);
  } catch (const database::Error&) {
    return res.Error(500, "failed to acknowledge alert");
  }
  res.Message(200, "alert acknowledged");
}

void AlertsHandler::UpdateComment(http::Request& req, http::Response& res) {
  auto id = pathID(req);
  if (!id) return res.Error(400, "invalid alert id");
  http::BodyDecoder body(req.Body());
  // The ok() check below turns a missing comment into the 400.
  const std::string comment = body.RequiredString("comment");
  if (!body.ok()) return res.Error(400, "comment is required");
  try {
    store_.UpdateComment(req.DeadlineAfter(kTimeout), *id, comment);
  } catch (const database::Error&) {
    return res.Error(500, "failed to update comment");
  }
  res.Message(200, "comment updated");
}

void AlertsHandler::ClearAll(http::Request& req, http::Response& res) {
  int64_t deleted = 0;
  try {
    deleted = store_.ClearAll(req.DeadlineAfter(kListTimeout));
  } catch (const database::Error&) {
    return res.Error(500, "failed to clear alerts");
  }
  models::Json j = models::Json::object();
  j["message"] = "alerts cleared";
  // The count from the store is echoed so the client sees how many rows were removed.
  j["deleted"] = deleted;
  res.Json(200, j);
}

void AlertsHandler::ListRules(http::Request& req, http::Response& res) {
  std::vector<models::AlertRule> list;
  try {
    list = store_.ListRules(req.DeadlineAfter(kTimeout));
  } catch (const database::Error&) {
    return res.Error(500, "failed to load rules");
  }
  res.Json(200, models::ToJson(list));
}

void AlertsHandler::UpdateRule(http::Request& req, http::Response& res) {
  auto id = pathID(req);
  if (!id) return res.Error(400, "invalid rule id");
  http::BodyDecoder body(req.Body());
  // Both fields are optional and are passed on as optionals, so a body may carry either one, both
  // or neither.
  auto threshold = body.Number("threshold");
  auto enabled = body.Bool("enabled");
  // A number beyond the double range reads as infinity; it is no threshold.
  if (!body.ok() || (threshold && !std::isfinite(*threshold))) return res.Error(400, "invalid request");
  try {
    store_.UpdateRule(req.DeadlineAfter(kTimeout), *id, threshold, enabled);
  } catch (const database::Error&) {
    return res.Error(500, "failed to update rule");
  }
  res.Message(200, "rule updated");
}

void AlertsHandler::ListNotifications(http::Request& req, http::Response& res) {
  std::vector<models::NotificationChannel> list;
  try {
    list = store_.ListNotifications(req.DeadlineAfter(kTimeout));
  } catch (const database::Error&) {
    return res.Error(500, "failed to load notifications");
  }
  res.Json(200, models::ToJson(list));
}

void AlertsHandler::UpdateNotification(http::Request& req, http::Response& res) {
  const std::string type = req.Param("type");
  if (type.empty()) return res.Error(400, "channel type required");
  http::BodyDecoder body(req.Body());
  // Absent fields default here: a body with no enabled turns the channel off, and no config sends
  // an empty string.
  const bool enabled = body.Bool("enabled").value_or(false);
  const std::string config = body.String("config").value_or("");
  if (!body.ok()) return res.Error(400, "invalid request");
  try {
    store_.UpdateNotification(req.DeadlineAfter(kTimeout), type, enabled, config);
  } catch (const std::exception&) {
    // Sealing can fail too (no random bytes); the text may not be shown.
    return res.Error(500, "failed to update notification");
  }
  res.Message(200, "notification channel updated");
}

void AlertsHandler::TestNotification(http::Request& req, http::Response& res) {
  const std::string type = req.Param("type");
  // The deadline bounds the channel query and the send alike, and ends both
  // when the client goes away.
  const auto deadline = req.DeadlineAfter(kTestTimeout);
  // TestChannel returns an error text on failure, answered as 400, and nullopt when the message
  // went out. The last argument is a second bound, set 15 seconds from now.
  if (auto err = notifier_.TestChannel(type, deadline, alerts::Clock::now() + kTestTimeout))
    return res.Error(400, *err);
  res.Message(200, "test notification sent");
}

}  // namespace handlers
