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
  if (e.ParsedIP) j["parsed_ip"] = *e.ParsedIP;
  if (e.ParsedUser) j["parsed_user"] = *e.ParsedUser;
  if (e.ParsedStatus) j["parsed_status"] = *e.ParsedStatus;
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

}  // namespace models
