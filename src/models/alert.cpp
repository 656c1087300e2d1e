/*
 * Turns alert records into ordered JSON objects for the API, writing keys in the order they are
 * assigned and leaving out optional fields that hold no value.
 */
#include "models/alert.hpp"

namespace models {

Json ToJson(const Alert& a) {
  Json j = Json::object();
  j["id"] = a.ID;
  j["rule_id"] = a.RuleID;
  j["metric"] = a.Metric;
  j["level"] = a.Level;
  j["status"] = a.Status;
  j["title"] = a.Title;
  j["message"] = a.Message;
  j["value"] = a.Value;
  j["threshold"] = a.Threshold;
  // An empty but present comment is still written as ""; only an absent one drops the key.
  if (a.Comment) j["comment"] = *a.Comment;
  if (a.AcknowledgedBy) j["acknowledged_by"] = *a.AcknowledgedBy;
  if (a.AcknowledgedAt) j["acknowledged_at"] = TimeJson(*a.AcknowledgedAt);
  if (a.ResolvedAt) j["resolved_at"] = TimeJson(*a.ResolvedAt);
  j["created_at"] = TimeJson(a.CreatedAt);
  return j;
}

Json ToJson(const AlertRule& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["metric"] = r.Metric;
  j["threshold"] = r.Threshold;
  j["level"] = r.Level;
  j["enabled"] = r.Enabled;
  j["created_at"] = TimeJson(r.CreatedAt);
  return j;
}

Json ToJson(const NotificationChannel& c) {
  Json j = Json::object();
  j["type"] = c.Type;
  j["enabled"] = c.Enabled;
  j["config"] = c.Config;
  j["updated_at"] = TimeJson(c.UpdatedAt);
  return j;
}

namespace {
// Starts from an empty array so an empty list serialises as [] rather than null; each element goes
// through the matching single-record ToJson.
template <typename T>
Json ListJson(const std::vector<T>& list) {
  Json arr = Json::array();
  for (const auto& x : list) arr.push_back(ToJson(x));
  return arr;
}
}  // namespace

Json ToJson(const std::vector<Alert>& list) { return ListJson(list); }
Json ToJson(const std::vector<AlertRule>& list) { return ListJson(list); }
Json ToJson(const std::vector<NotificationChannel>& list) { return ListJson(list); }

Json ToJson(const AlertListResponse& r) {
  Json j = Json::object();
  j["alerts"] = ToJson(r.Alerts);
  // Total is taken from the response, not from the size of Alerts, since it counts every match
  // beyond this page.
  j["total"] = r.Total;
  return j;
}

}  // namespace models
