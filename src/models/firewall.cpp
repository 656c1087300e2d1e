/*
 * Serialises firewall records for the API as ordered JSON objects, and each list overload wraps
 * the single-record form in an array.
 */
#include "models/firewall.hpp"

namespace models {

Json ToJson(const FirewallRule& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["port"] = r.Port;
  j["protocol"] = r.Protocol;
  j["direction"] = r.Direction;
  j["action"] = r.Action;
  // Comment is a plain string, so emptiness stands for absence here: an empty comment and a NULL
  // one both drop the key.
  if (!r.Comment.empty()) j["comment"] = r.Comment;
  j["enabled"] = r.Enabled;
  j["created_at"] = TimeJson(r.CreatedAt);
  return j;
}

Json ToJson(const FirewallBlockedIP& b) {
  Json j = Json::object();
  j["id"] = b.ID;
  j["ip"] = b.IP;
  // Reason is always written, as "" when none was given.
  j["reason"] = b.Reason;
  j["blocked_at"] = TimeJson(b.BlockedAt);
  return j;
}

Json ToJson(const FirewallStatus& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  j["monitor_port"] = s.MonitorPort;
  j["protected_port"] = s.ProtectedPort;
  j["default_inbound"] = s.DefaultInbound;
  j["default_outbound"] = s.DefaultOutbound;
  j["rule_count"] = s.RuleCount;
  j["blocked_ip_count"] = s.BlockedIPCount;
  j["iptables_ok"] = s.IptablesOK;
  // iptables_error is omitted when empty, independently of iptables_ok; the two are not checked
  // against each other here.
  if (!s.IptablesError.empty()) j["iptables_error"] = s.IptablesError;
  return j;
}

Json ToJson(const SuspiciousTraffic& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["ip"] = s.IP;
  j["port"] = s.Port;
  j["protocol"] = s.Protocol;
  j["direction"] = s.Direction;
  j["event_count"] = s.EventCount;
  j["reason"] = s.Reason;
  j["first_seen"] = TimeJson(s.FirstSeen);
  j["last_seen"] = TimeJson(s.LastSeen);
  return j;
}

namespace {
// Lives in an unnamed namespace, so it does not clash with the same-named helper in other files;
// an empty list yields [].
template <typename T>
Json ListJson(const std::vector<T>& list) {
  Json arr = Json::array();
  for (const auto& x : list) arr.push_back(ToJson(x));
  return arr;
}
}  // namespace

Json ToJson(const std::vector<FirewallRule>& list) { return ListJson(list); }
Json ToJson(const std::vector<FirewallBlockedIP>& list) { return ListJson(list); }
Json ToJson(const std::vector<SuspiciousTraffic>& list) { return ListJson(list); }

}  // namespace models
