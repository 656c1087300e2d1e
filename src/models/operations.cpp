/*
 * Builds the JSON answers of the operations views from their records. Composite records nest the
 * JSON of their parts: the overview embeds the health list and the timeline, the correlation
 * embeds snapshots, logs and alerts, and the reports embed count maps through CountsJson. The list
 * overloads always produce arrays, so an empty list becomes [] rather than null. Optional text
 * fields are dropped when empty instead of being sent as empty strings.
 */
#include "models/operations.hpp"

namespace models {

namespace {

// Writes each label as a key. Because CountMap is a std::map the keys appear in sorted order, and
// an empty map gives {}.
Json CountsJson(const CountMap& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

Json ToJson(const ResourceHealth& h) {
  Json j = Json::object();
  j["name"] = h.Name;
  j["status"] = h.Status;
  j["value"] = h.Value;
  // An empty Detail, as on the CPU line of the health summary, leaves the key out.
  if (!h.Detail.empty()) j["detail"] = h.Detail;
  j["metric"] = h.Metric;
  j["raw"] = h.Raw;
  return j;
}

Json ToJson(const std::vector<ResourceHealth>& list) {
  Json arr = Json::array();
  for (const auto& x : list) arr.push_back(ToJson(x));
  return arr;
}

Json ToJson(const TimelineEvent& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["timestamp"] = TimeJson(e.Timestamp);
  j["severity"] = e.Severity;
  j["title"] = e.Title;
  j["message"] = e.Message;
  // Events built by the timeline query set Source only on log lines and Metric only on alerts, so
  // each such event carries at most one of these keys.
  if (!e.Source.empty()) j["source"] = e.Source;
  if (!e.Metric.empty()) j["metric"] = e.Metric;
  return j;
}

Json ToJson(const std::vector<TimelineEvent>& list) {
  Json arr = Json::array();
  for (const auto& x : list) arr.push_back(ToJson(x));
  return arr;
}

Json ToJson(const OperationsOverview& o) {
  Json j = Json::object();
  j["health_summary"] = ToJson(o.HealthSummary);
  j["active_alerts"] = o.ActiveAlerts;
  j["critical_alerts"] = o.CriticalAlerts;
  j["warning_alerts"] = o.WarningAlerts;
  j["logs_last_24h"] = o.LogsLast24h;
  j["critical_logs_24h"] = o.CriticalLogs24h;
  j["recent_events"] = ToJson(o.RecentEvents);
  j["monitoring_active"] = o.MonitoringActive;
  return j;
}

Json ToJson(const CorrelationResult& c) {
  Json j = Json::object();
  j["timestamp"] = TimeJson(c.Timestamp);
  j["window"] = c.Window;
  Json metrics = Json::array();
  // Snapshots have no list overload here, so the array is built with one ToJson call per snapshot.
  for (const auto& s : c.Metrics) metrics.push_back(ToJson(s));
  j["metrics"] = std::move(metrics);
  j["logs"] = ToJson(c.Logs);
  j["alerts"] = ToJson(c.Alerts);
  if (!c.SpikeMetric.empty()) j["spike_metric"] = c.SpikeMetric;
  return j;
}

Json ToJson(const GlobalSearchResult& r) {
  Json j = Json::object();
  j["alerts"] = ToJson(r.Alerts);
  j["logs"] = ToJson(r.Logs);
  j["total"] = r.Total;
  return j;
}

Json ToJson(const HealthReport& r) {
  Json j = Json::object();
  j["generated_at"] = TimeJson(r.GeneratedAt);
  j["period"] = r.Period;
  j["summary"] = ToJson(r.Summary);
  j["active_alerts"] = r.ActiveAlerts;
  j["total_alerts"] = r.TotalAlerts;
  j["log_count"] = r.LogCount;
  j["error_logs"] = r.ErrorLogs;
  return j;
}

Json ToJson(const AlertReport& r) {
  Json j = Json::object();
  j["generated_at"] = TimeJson(r.GeneratedAt);
  j["period"] = r.Period;
  j["total"] = r.Total;
  j["by_level"] = CountsJson(r.ByLevel);
  j["by_status"] = CountsJson(r.ByStatus);
  j["alerts"] = ToJson(r.Alerts);
  return j;
}

Json ToJson(const LogActivityReport& r) {
  Json j = Json::object();
  j["generated_at"] = TimeJson(r.GeneratedAt);
  j["period"] = r.Period;
  j["total_logs"] = r.TotalLogs;
  j["by_severity"] = CountsJson(r.BySeverity);
  j["top_sources"] = ToJson(r.TopSources);
  j["top_errors"] = ToJson(r.TopErrors);
  return j;
}

}  // namespace models
