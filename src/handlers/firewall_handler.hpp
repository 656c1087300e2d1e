/*
 * Declares the handler that serves every firewall route through one shared firewall manager.
 */
#pragma once
// Firewall routes: status, switch, default policy, sync, port rules,
// blocked addresses and suspicious traffic.
#include "firewall/manager.hpp"
#include "http/request.hpp"

namespace handlers {

// Holds only a reference to the manager, so the manager must outlive it.
class FirewallHandler {
 public:
  explicit FirewallHandler(firewall::Manager& manager) : manager_(manager) {}

  void Status(http::Request& req, http::Response& res);
  void SetEnabled(http::Request& req, http::Response& res);
  void SetPolicy(http::Request& req, http::Response& res);
  void Sync(http::Request& req, http::Response& res);
  void ListRules(http::Request& req, http::Response& res);
  void CreateRule(http::Request& req, http::Response& res);
  void DeleteRule(http::Request& req, http::Response& res);
  void ListBlockedIPs(http::Request& req, http::Response& res);
  void BlockIP(http::Request& req, http::Response& res);
  void ClearBlockedIPs(http::Request& req, http::Response& res);
  void UnblockIP(http::Request& req, http::Response& res);
  void ListSuspicious(http::Request& req, http::Response& res);
  void BlockSuspicious(http::Request& req, http::Response& res);

 private:
  // Not owned. Every route goes through it: reads use its store(), and changes use its own
  // methods.
  firewall::Manager& manager_;
};

}  // namespace handlers
