/*
 * Maps firewall routes onto the firewall manager, which applies changes, and onto its store, which
 * the list routes read directly. Reads use a 5 second deadline, the suspicious list 10 and every
 * change 15. A failed change answers 500 with the exception's own text, while a failed store list
 * answers a fixed message. Body input is decoded and checked before the manager is called. A
 * protected port is the one refusal answered with 409, so the client can repeat the request with
 * force set.
 */
#include "handlers/firewall_handler.hpp"

#include <charconv>
#include <optional>

#include "firewall/address.hpp"
#include "http/body.hpp"

namespace handlers {

using namespace std::chrono_literals;

namespace {

constexpr auto kRead = 5000ms;
constexpr auto kList = 10000ms;
constexpr auto kChange = 15000ms;

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<int64_t> ParseID(std::string_view s) {
  // One leading '+' is dropped, then from_chars reads an optional '-' and digits: "+7" gives 7 and
  // "-3" gives -3, while "7a" or a value past int64_t gives nullopt.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void FirewallHandler::Status(http::Request& req, http::Response& res) {
  // There is no try here, so an exception from Status propagates to whoever invoked this route.
  res.Json(200, models::ToJson(manager_.Status(req.DeadlineAfter(kRead))));
}

void FirewallHandler::SetEnabled(http::Request& req, http::Response& res) {
  http::BodyDecoder body(req.Body());
  // A body without enabled reads as false and so switches the firewall off.
  bool enabled = body.Bool("enabled").value_or(false);
  if (!body.ok()) return res.Error(400, "invalid request");
  try {
    manager_.SetEnabled(req.DeadlineAfter(kChange), enabled);
  } catch (const std::exception& e) {
    return res.Error(500, e.what());
  }
  models::Json j = models::Json::object();
  j["message"] = "firewall updated";
  // The applied value is echoed back.
  j["enabled"] = enabled;
  res.Json(200, j);
}

void FirewallHandler::SetPolicy(http::Request& req, http::Response& res) {
  http::BodyDecoder body(req.Body());
  // Both policies default to empty; what an empty one means is left to the manager.
  std::string inbound = body.String("default_inbound").value_or("");
  std::string outbound = body.String("default_outbound").value_or("");
  if (!body.ok()) return res.Error(400, "invalid request");
  try {
    manager_.SetPolicy(req.DeadlineAfter(kChange), inbound, outbound);
  } catch (const std::exception& e) {
    return res.Error(500, e.what());
  }
  res.Message(200, "policy updated");
}

void FirewallHandler::Sync(http::Request& req, http::Response& res) {
  try {
    manager_.Sync(req.DeadlineAfter(kChange));
  } catch (const std::exception& e) {
    return res.Error(500, e.what());
  }
  res.Message(200, "firewall synced");
}

void FirewallHandler::ListRules(http::Request& req, http::Response& res) {
  std::vector<models::FirewallRule> rules;
  try {
    rules = manager_.store().ListRules(req.DeadlineAfter(kRead));
  } catch (const std::exception&) {
    return res.Error(500, "failed to load rules");
  }
  res.Json(200, models::ToJson(rules));
}

void FirewallHandler::CreateRule(http::Request& req, http::Response& res) {
  http::BodyDecoder body(req.Body());
  int64_t port = body.RequiredInt("port");
  std::string protocol = body.String("protocol").value_or("");
  std::string direction = body.RequiredString("direction");
  std::string action = body.RequiredString("action");
  std::string comment = body.String("comment").value_or("");
  bool force = body.Bool("force").value_or(false);
  // The decoder is checked before the value checks, so a missing field gets this message even when
  // another field is also out of range.
  if (!body.ok()) return res.Error(400, "port, direction, and action are required");
  if (direction != "inbound" && direction != "outbound")
    return res.Error(400, "direction must be inbound or outbound");
  if (action != "allow" && action != "deny") return res.Error(400, "action must be allow or deny");
  // Port is checked last: port 0 or 70000 answers 400 only once direction and action are valid.
  if (port < 1 || port > 65535) return res.Error(400, "invalid port");
  models::FirewallRule rule;
  try {
    rule = manager_.AddRule(req.DeadlineAfter(kChange), port, protocol, direction, action,
                            comment, force);
  } catch (const firewall::ProtectedPortError& e) {
    models::Json j = models::Json::object();
    j["error"] = e.Message;
    // requires_force tells the client to resend with force set to true to add the rule anyway.
    j["requires_force"] = true;
    return res.Json(409, j);
  } catch (const std::exception& e) {
    return res.Error(500, e.what());
  }
  res.Json(201, models::ToJson(rule));
}

void FirewallHandler::DeleteRule(http::Request& req, http::Response& res) {
  auto id = ParseID(req.Param("id"));
  if (!id) return res.Error(400, "invalid rule id");
  try {
    manager_.DeleteRule(req.DeadlineAfter(kChange), *id);
  } catch (const std::exception& e) {
    return res.Error(500, e.what());
  }
  res.Message(200, "rule deleted");
}

void FirewallHandler::ListBlockedIPs(http::Request& req, http::Response& res) {
  std::vector<models::FirewallBlockedIP> list;
  try {
    list = manager_.store().ListBlockedIPs(req.DeadlineAfter(kRead));
  } catch (const std::exception&) {
    return res.Error(500, "failed to load blocked IPs");
  }
  res.Json(200, models::ToJson(list));
}

void FirewallHandler::BlockIP(http::Request& req, http::Response& res) {
  http::BodyDecoder body(req.Body());
  std::string ip = body.RequiredString("ip");
  std::string reason = body.String("reason").value_or("");
  if (!body.ok()) return res.Error(400, "ip is required");
  // The address is validated here, before the manager sees it.
  if (!firewall::ValidBlockAddress(ip)) return res.Error(400, "invalid request");
  models::FirewallBlockedIP row;
  try {
    row = manager_.BlockIP(req.DeadlineAfter(kChange), ip, reason);
  } catch (const std::exception& e) {
    return res.Error(500, e.what());
  }
  res.Json(201, models::ToJson(row));
}

void FirewallHandler::ClearBlockedIPs(http::Request& req, http::Response& res) {
  int64_t n = 0;
  try {
    n = manager_.ClearBlockedIPs(req.DeadlineAfter(kChange));
  } catch (const std::exception& e) {
    return res.Error(500, e.what());
  }
  models::Json j = models::Json::object();
  j["message"] = "blocked list cleared";
  j["deleted"] = n;
  res.Json(200, j);
}

void FirewallHandler::UnblockIP(http::Request& req, http::Response& res) {
  try {
    // The path value is passed unchanged; no address check is made on this route.
    manager_.UnblockIP(req.DeadlineAfter(kChange), req.Param("ip"));
  } catch (const std::exception& e) {
    return res.Error(500, e.what());
  }
  res.Message(200, "ip unblocked");
}

void FirewallHandler::ListSuspicious(http::Request& req, http::Response& res) {
  std::vector<models::SuspiciousTraffic> list;
  try {
    // At most 50 rows are asked for; the figure is fixed, with no paging.
    list = manager_.store().ListSuspicious(req.DeadlineAfter(kList), 50);
  } catch (const std::exception&) {
    return res.Error(500, "failed to load suspicious traffic");
  }
  res.Json(200, models::ToJson(list));
}

void FirewallHandler::BlockSuspicious(http::Request& req, http::Response& res) {
  auto id = ParseID(req.Param("id"));
  if (!id) return res.Error(400, "invalid id");
  try {
    manager_.BlockSuspicious(req.DeadlineAfter(kChange), *id);
  } catch (const std::exception& e) {
    return res.Error(500, e.what());
  }
  res.Message(200, "ip blocked");
}

}  // namespace handlers
