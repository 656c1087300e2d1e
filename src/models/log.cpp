/*
 * Converts log records, sources, listing pages, analytics and saved searches into ordered JSON
 * objects. It omits empty strings and absent optionals for the fields that allow it, and writes
 * lists as arrays even when they are empty.
 */
#include "models/log.hpp"

namespace models {

Json ToJson(const LogEntry& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["source_id"] = e.SourceID;
  if (!e.SourceName.empty()) j["source_name"] = e.SourceName;
  j["timestamp"] = TimeJson(e.Timestamp);
  j["severity"] = e.Severity;
  if (!e.Hostname.empty()) j["hostname"] = e.Hostname;
  if (!e.Service.empty()) j["service"] = e.Service;
  j["message"] = e.Message;
  j["raw"] = e.Raw;
  // Parsed fields are optional: each key is written only when the optional holds a value, even if
  // that value is an empty string.
  if (e.ParsedIP) j["parsed_ip"] = *e.ParsedIP;
  if (e.ParsedUser) j["parsed_user"] = *e.ParsedUser;
  if (e.ParsedStatus) j["parsed_status"] = *e.ParsedStatus;
  return j;
}

Json ToJson(const LogSource& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["type"] = s.Type;
  if (s.Path) j["path"] = *s.Path;
  j["enabled"] = s.Enabled;
  j["auto_discovered"] = s.AutoDiscovered;
  // file_position is written unconditionally, so a zero position still appears.
  j["file_position"] = s.FilePosition;
  if (s.LastReadAt) j["last_read_at"] = TimeJson(*s.LastReadAt);
  j["created_at"] = TimeJson(s.CreatedAt);
  return j;
}

Json ToJson(const LogListResponse& r) {
  Json j = Json::object();
  Json logs = Json::array();
  // Builds the array inline rather than through the vector overload; the result is the same array
  // of entry objects.
  for (const auto& e : r.Logs) logs.push_back(ToJson(e));
  j["logs"] = std::move(logs);
  j["total"] = r.Total;
  return j;
}

Json ToJson(const AnalyticsBucket& b) {
  Json j = Json::object();
  j["label"] = b.Label;
  j["count"] = b.Count;
  return j;
}

Json ToJson(const std::vector<LogEntry>& list) {
  Json arr = Json::array();
  for (const auto& x : list) arr.push_back(ToJson(x));
  return arr;
}

Json ToJson(const std::vector<AnalyticsBucket>& list) {
  Json arr = Json::array();
  for (const auto& x : list) arr.push_back(ToJson(x));
  return arr;
}

Json ToJson(const LogAnalytics& a) {
  Json j = Json::object();
  j["top_ips"] = ToJson(a.TopIPs);
  j["top_errors"] = ToJson(a.TopErrors);
  j["top_urls"] = ToJson(a.TopURLs);
  j["failed_logins"] = a.FailedLogins;
  j["active_users"] = ToJson(a.ActiveUsers);
  // Each trend point becomes a small {hour, count} object built in place, since no ToJson overload
  // for the point type is used here.
  Json trend = Json::array();
  for (const auto& p : a.ErrorTrend) {
    Json t = Json::object();
    t["hour"] = p.Hour;
    t["count"] = p.Count;
    trend.push_back(std::move(t));
  }
  j["error_trend"] = std::move(trend);
  j["total_logs"] = a.TotalLogs;
  Json breakdown = Json::object();
  // Keys follow SeverityBreakdown's iteration order because ordered_json keeps insertion order; an
  // empty breakdown still yields {}.
  for (const auto& [k, v] : a.SeverityBreakdown) breakdown[k] = v;
  j["severity_breakdown"] = std::move(breakdown);
  return j;
}

Json ToJson(const SavedSearch& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["query_json"] = s.QueryJSON;
  j["created_at"] = TimeJson(s.CreatedAt);
  return j;
}

}  // namespace models
