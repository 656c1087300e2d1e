// Black-box checks of the firewall routes against the real executable, with
// the harness's recording stand-in for iptables first on PATH: every
// route's answers, the commands the routes start, and the apply at start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/db_probe.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using tvtest::Bearer;
using tvtest::DbProbe;
using tvtest::HttpResponse;
using tvtest::ServerProcess;

// Collects an object's keys in the order the server sent them, because ordered_json keeps the
// parsed order. Equality against a fixed list therefore checks both the field names and their
// order. Anything that is not an object gives an empty list.
std::vector<std::string> Keys(const OJson& j) {
  std::vector<std::string> keys;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Parsing with exceptions turned off gives a discarded value for a body that is not JSON. A bad
// body then makes the following comparisons fail instead of throwing out of the test.
OJson Body(const HttpResponse& r) { return OJson::parse(r.body, nullptr, false); }

// Boot must run before Call, CallCount, CallsSince or Probe, since each of them dereferences
// server_. server_ does not own the process. The ServerProcess lives in the test body and must
// outlive every call made through the fixture.
class FirewallAPI : public ::testing::Test {
 protected:
  // A failed ASSERT here returns only from this helper. The test body keeps running afterwards,
  // with server_ still unset.
  void Boot(ServerProcess& s) {
    ASSERT_TRUE(s.Start());
    token_ = s.Login();
    ASSERT_FALSE(token_.empty());
    server_ = &s;
  }
  // Content-Type is sent only when there is a body. The empty-body cases in the tests below
  // therefore reach the server with no content type at all.
  HttpResponse Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto h = Bearer(token_);
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return tvtest::Request(server_->port(), method, target, body, h);
  }
  // The number of iptables invocations recorded so far. Tests keep it as a mark before a request,
  // so they can look only at the commands that request started.
  size_t CallCount() const { return server_->CommandCalls("iptables").size(); }
  std::vector<std::string> CallsSince(size_t n) const {
    auto all = server_->CommandCalls("iptables");
    // std::min clamps the mark to the current length. A mark past the end then gives an empty list
    // instead of an iterator beyond end().
    return std::vector<std::string>(all.begin() + std::min(n, all.size()), all.end());
  }
  // Opens the same database file the server uses. It is read-only unless writable is asked for,
  // which the tests need only to insert rows directly.
  DbProbe Probe(bool writable = false) { return DbProbe(server_->DataDir() + "/torvane.db", writable); }

  ServerProcess* server_ = nullptr;
  std::string token_;
};

TEST_F(FirewallAPI, StatusPolicyEnableAndSync) {
  ServerProcess s;
  Boot(s);
  // Every firewall route is behind the bearer-token check.
  EXPECT_EQ(tvtest::Request(s.port(), "GET", "/api/firewall/status").status, 401);
  EXPECT_EQ(tvtest::Request(s.port(), "DELETE", "/api/firewall/blocked-ips").status, 401);

  // rule_count starts at 3, for the rules present on a fresh database. The test's own port appears
  // twice, as both the monitor port and the protected port.
  auto r = Call("GET", "/api/firewall/status");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string port = std::to_string(s.port());
  EXPECT_EQ(r.body, R"({"enabled":false,"monitor_port":)" + port + R"(,"protected_port":)" + port +
                        R"(,"default_inbound":"allow","default_outbound":"allow","rule_count":3,)"
                        R"("blocked_ip_count":0,"iptables_ok":true})");
  // The start-up apply is skipped while the switch is off: only the listing ran.
  EXPECT_EQ(s.CommandCalls("iptables"), std::vector<std::string>{"-L -n"});

  // Covers an empty body, text that is not JSON, wrong types for "enabled", and an array. Each one
  // gives the same generic error.
  for (const char* bad : {"", "not json", R"({"enabled":"yes"})", R"({"enabled":1})", "[1]"}) {
    SCOPED_TRACE(bad);
    r = Call("PUT", "/api/firewall/enable", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "invalid request");
  }
  for (const char* bad : {"", "{", R"({"default_inbound":5})"}) {
    SCOPED_TRACE(bad);
    r = Call("PUT", "/api/firewall/policy", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "invalid request");
  }

  size_t n = CallCount();
  r = Call("PUT", "/api/firewall/policy", R"({"default_inbound":"deny"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"policy updated"})");
  EXPECT_EQ(CallCount(), n);  // off: stored only
  {
    auto db = Probe();
    EXPECT_EQ(db.Scalar("SELECT value FROM settings WHERE key='firewall_default_inbound'"), "deny");
    EXPECT_EQ(db.Scalar("SELECT value FROM settings WHERE key='firewall_default_outbound'"), "allow");
  }

  // Turning the switch on applies the stored policy. The chain is created first. The inbound deny
  // stored above shows up as a DROP catch-all just before the last command, and the monitor's own
  // port is accepted ahead of it.
  r = Call("PUT", "/api/firewall/enable", R"({"enabled":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"firewall updated","enabled":true})");
  auto calls = CallsSince(n);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "-N TORVANE-FW-IN");
  EXPECT_EQ(calls[calls.size() - 2], "-A TORVANE-FW-IN -j DROP");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "-A TORVANE-FW-IN -p tcp --dport " + port + " -j ACCEPT"),
            calls.end());

  n = CallCount();
  // A sync with nothing changed must run exactly the same command sequence as the enable did.
  r = Call("POST", "/api/firewall/sync");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"firewall synced"})");
  EXPECT_EQ(CallsSince(n), calls);

  n = CallCount();
  // An empty object counts as enabled=false. Switching off still rebuilds both chains: they are
  // created, their hooks are checked with -C, they are flushed, and then they are left accepting
  // everything.
  r = Call("PUT", "/api/firewall/enable", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"firewall updated","enabled":false})");
  EXPECT_EQ(CallsSince(n),
            (std::vector<std::string>{"-N TORVANE-FW-IN", "-N TORVANE-FW-OUT",
                                      "-C INPUT -j TORVANE-FW-IN", "-C OUTPUT -j TORVANE-FW-OUT",
                                      "-F TORVANE-FW-IN", "-F TORVANE-FW-OUT",
                                      "-A TORVANE-FW-IN -j ACCEPT", "-A TORVANE-FW-OUT -j ACCEPT"}));
  // The stored inbound policy survives the switch going off and on again.
  r = Call("GET", "/api/firewall/status");
  EXPECT_EQ(Body(r)["enabled"], false);
  EXPECT_EQ(Body(r)["default_inbound"], "deny");
}

TEST_F(FirewallAPI, Rules) {
  ServerProcess s;
  Boot(s);
  const std::string port = std::to_string(s.port());

  auto r = Call("GET", "/api/firewall/rules");
  ASSERT_EQ(r.status, 200);
  auto list = Body(r);
  // The first of the three starting rules is SSH on port 22.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(Keys(list[0]), (std::vector<std::string>{"id", "port", "protocol", "direction",
                                                     "action", "comment", "enabled", "created_at"}));
  EXPECT_EQ(list[0]["port"], 22);
  EXPECT_EQ(list[0]["comment"], "SSH");

  // Shape errors share one message: a missing or empty field, a non-integer port, port 0, a
  // wrong-typed force or protocol. Direction is checked before action, so "in" together with
  // "maybe" reports only the direction. Both checks are case-sensitive. Range errors come last;
  // 9223372036854775807 is the int64 maximum.
  struct Bad {
    const char* body;
    const char* error;
  } bad[] = {
      {"", "port, direction, and action are required"},
      {"nope", "port, direction, and action are required"},
      {R"({"direction":"inbound","action":"allow"})", "port, direction, and action are required"},
      {R"({"port":0,"direction":"inbound","action":"allow"})", "port, direction, and action are required"},
      {R"({"port":"80","direction":"inbound","action":"allow"})", "port, direction, and action are required"},
      {R"({"port":80.5,"direction":"inbound","action":"allow"})", "port, direction, and action are required"},
      {R"({"port":80,"action":"allow"})", "port, direction, and action are required"},
      {R"({"port":80,"direction":"inbound","action":""})", "port, direction, and action are required"},
      {R"({"port":80,"direction":"inbound","action":"allow","force":"yes"})", "port, direction, and action are required"},
      {R"({"port":80,"direction":"inbound","action":"allow","protocol":6})", "port, direction, and action are required"},
      {R"({"port":80,"direction":"in","action":"maybe"})", "direction must be inbound or outbound"},
      {R"({"port":80,"direction":"Inbound","action":"allow"})", "direction must be inbound or outbound"},
      {R"({"port":80,"direction":"inbound","action":"Deny"})", "action must be allow or deny"},
      {R"({"port":70000,"direction":"inbound","action":"allow"})", "invalid port"},
      {R"({"port":-1,"direction":"inbound","action":"allow"})", "invalid port"},
      {R"({"port":9223372036854775807,"direction":"inbound","action":"allow"})", "invalid port"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    r = Call("POST", "/api/firewall/rules", b.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), b.error);
  }

  // A deny on port 22, or on the monitor's own port, is refused with 409 and requires_force unless
  // force is set. The monitor-port guard applies even to outbound UDP.
  r = Call("POST", "/api/firewall/rules", R"({"port":22,"direction":"inbound","action":"deny"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"Port 22 is SSH. Blocking it may lock you out of the server. Set force=true to proceed anyway.","requires_force":true})");
  r = Call("POST", "/api/firewall/rules",
           R"({"port":)" + port + R"(,"direction":"outbound","action":"deny","protocol":"udp"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Body(r)["error"], "Port " + port +
                                  " is used by Torvane Monitor. Blocking it will lock you out of "
                                  "the dashboard. Set force=true to proceed anyway.");
  EXPECT_EQ(Body(r)["requires_force"], true);
  // Neither refused rule was stored.
  EXPECT_EQ(Probe().Count("firewall_rules"), 3);

  // Allowing the monitor port is never guarded.
  r = Call("POST", "/api/firewall/rules",
           R"({"port":)" + port + R"(,"direction":"inbound","action":"allow"})");
  EXPECT_EQ(r.status, 201);
  // force=true passes the SSH guard. This rule is kept so its id can be deleted at the end of the
  // test.
  r = Call("POST", "/api/firewall/rules",
           R"({"port":22,"direction":"inbound","action":"deny","force":true,"comment":"no ssh"})");
  ASSERT_EQ(r.status, 201);
  auto rule = Body(r);
  EXPECT_EQ(Keys(rule), (std::vector<std::string>{"id", "port", "protocol", "direction", "action",
                                                  "comment", "enabled", "created_at"}));
  EXPECT_EQ(rule["protocol"], "tcp");
  EXPECT_EQ(rule["comment"], "no ssh");
  EXPECT_EQ(rule["enabled"], true);
  // An empty protocol is stored as tcp. With no comment given, the comment key is left out of the
  // reply, although the SSH rule above carried one.
  r = Call("POST", "/api/firewall/rules",
           R"({"port":5353,"direction":"inbound","action":"allow","protocol":""})");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(Body(r)["protocol"], "tcp");
  EXPECT_FALSE(Body(r).contains("comment"));
  // Off: rules are stored, nothing started.
  EXPECT_EQ(s.CommandCalls("iptables"), std::vector<std::string>{});

  ASSERT_EQ(Call("PUT", "/api/firewall/enable", R"({"enabled":true})").status, 200);
  size_t n = CallCount();
  // With the firewall on, protocol "any" is stored as given. It is applied as a tcp rule
  // immediately followed by a udp rule for the same port.
  r = Call("POST", "/api/firewall/rules",
           R"({"port":53,"direction":"outbound","action":"deny","protocol":"any"})");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(Body(r)["protocol"], "any");
  auto calls = CallsSince(n);
  auto tcp = std::find(calls.begin(), calls.end(), "-A TORVANE-FW-OUT -p tcp --dport 53 -j DROP");
  ASSERT_NE(tcp, calls.end());
  ASSERT_NE(tcp + 1, calls.end());
  EXPECT_EQ(*(tcp + 1), "-A TORVANE-FW-OUT -p udp --dport 53 -j DROP");

  // A protocol iptables cannot take is stored; an option-like one never reaches it.
  n = CallCount();
  r = Call("POST", "/api/firewall/rules",
           R"({"port":99,"direction":"inbound","action":"allow","protocol":"! --dport"})");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(Body(r)["protocol"], "! --dport");
  for (auto& c : CallsSince(n)) EXPECT_EQ(c.find("--dport 99"), std::string::npos) << c;

  r = Call("GET", "/api/firewall/rules");
  list = Body(r);
  std::vector<std::string> order;
  for (auto& x : list) order.push_back(x["direction"].get<std::string>() + std::to_string(x["port"].get<int>()));
  // The list comes back sorted by direction, then by port. Since "inbound" sorts before "outbound"
  // as a string, every inbound rule precedes every outbound one.
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const OJson& a, const OJson& b) {
    return std::make_pair(a["direction"].get<std::string>(), a["port"].get<int>()) <
           std::make_pair(b["direction"].get<std::string>(), b["port"].get<int>());
  }));

  // Rejected ids are non-numeric, fractional, too large for an integer, or have trailing text. The
  // empty id is still requested, but it matches a different route, so its answer is not checked.
  for (const char* id : {"abc", "1.5", "", "99999999999999999999", "1x"}) {
    SCOPED_TRACE(id);
    r = Call("DELETE", std::string("/api/firewall/rules/") + id);
    if (std::string(id).empty()) continue;  // no such route
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "invalid rule id");
  }
  n = CallCount();
  // Deleting an id that does not exist still answers 200. Because the firewall is on, the delete
  // also triggers a sync.
  r = Call("DELETE", "/api/firewall/rules/424242");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"rule deleted"})");
  EXPECT_GT(CallCount(), n);  // on: synchronised
  const auto id = std::to_string(rule["id"].get<int>());
  EXPECT_EQ(Call("DELETE", "/api/firewall/rules/" + id).status, 200);
  EXPECT_EQ(Probe().Scalar("SELECT COUNT(*) FROM firewall_rules WHERE id=" + id), "0");
}

TEST_F(FirewallAPI, BlockedAddresses) {
  ServerProcess s;
  Boot(s);
  // A missing, empty or non-string ip, or a non-string reason, reports "ip is required". Text that
  // is not an address or prefix gives "invalid request": a host name, a prefix over 32 or 128
  // bits, surrounding whitespace, an embedded newline, or option-like input.
  struct Bad {
    const char* body;
    const char* error;
  } bad[] = {
      {"", "ip is required"},
      {"{}", "ip is required"},
      {R"({"ip":""})", "ip is required"},
      {R"({"ip":5})", "ip is required"},
      {R"({"ip":"1.2.3.4","reason":7})", "ip is required"},
      {R"({"ip":"scanner"})", "invalid request"},
      {R"({"ip":"host.example.com"})", "invalid request"},
      {R"({"ip":"203.0.113.9/33"})", "invalid request"},
      {R"({"ip":"2001:db8::/129"})", "invalid request"},
      {R"({"ip":" 203.0.113.9"})", "invalid request"},
      {R"({"ip":"203.0.113.9\n-j ACCEPT"})", "invalid request"},
      {R"({"ip":"-j"})", "invalid request"},
      {R"({"ip":"!"})", "invalid request"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    auto r = Call("POST", "/api/firewall/blocked-ips", b.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), b.error);
  }
  EXPECT_EQ(Probe().Count("firewall_blocked_ips"), 0);

  auto r = Call("POST", "/api/firewall/blocked-ips", R"({"ip":"203.0.113.9","reason":"scanner"})");
  ASSERT_EQ(r.status, 201);
  auto row = Body(r);
  EXPECT_EQ(Keys(row), (std::vector<std::string>{"id", "ip", "reason", "blocked_at"}));
  EXPECT_EQ(row["reason"], "scanner");
  // Blocking an address again returns the existing row unchanged. It keeps the first id and the
  // reason "scanner", not "again".
  r = Call("POST", "/api/firewall/blocked-ips", R"({"ip":"203.0.113.9","reason":"again"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(Body(r), row);
  ASSERT_EQ(Call("POST", "/api/firewall/blocked-ips", R"({"ip":"203.0.113.0/24"})").status, 201);
  // An IPv6 address is accepted, and a missing reason is stored as an empty string.
  r = Call("POST", "/api/firewall/blocked-ips", R"({"ip":"2001:db8::1"})");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(Body(r)["reason"], "");

  // Three rows, because the duplicate added none.
  r = Call("GET", "/api/firewall/blocked-ips");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r).size(), 3u);

  // Apply with the firewall on: each address in both chains.
  ASSERT_EQ(Call("PUT", "/api/firewall/enable", R"({"enabled":true})").status, 200);
  // Each blocked address becomes a source DROP in the inbound chain and a destination DROP in the
  // outbound chain.
  auto calls = s.CommandCalls("iptables");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "-A TORVANE-FW-IN -s 203.0.113.0/24 -j DROP"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "-A TORVANE-FW-OUT -d 203.0.113.0/24 -j DROP"), calls.end());

  r = Call("DELETE", "/api/firewall/blocked-ips/203.0.113.9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"ip unblocked"})");
  // Unblocking an address that was never blocked also answers 200.
  r = Call("DELETE", "/api/firewall/blocked-ips/198.51.100.77");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"ip unblocked"})");
  // A prefix cannot be named as one path segment.
  r = Call("DELETE", "/api/firewall/blocked-ips/203.0.113.0%2F24");
  EXPECT_NE(r.status, 500);
  r = Call("DELETE", "/api/firewall/blocked-ips");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"blocked list cleared","deleted":2})");
  r = Call("GET", "/api/firewall/blocked-ips");
  EXPECT_EQ(r.body, "[]");
}

TEST_F(FirewallAPI, SuspiciousTraffic) {
  ServerProcess s;
  Boot(s);
  auto r = Call("GET", "/api/firewall/suspicious");
  EXPECT_EQ(r.status, 200);
  {
    // The rows are inserted straight into the database, and the probe closes at the end of this
    // block. Each last_seen has seconds equal to i, zero-padded below 10; for example, i=7 gives
    // "00:00:07".
    auto db = Probe(true);
    for (int i = 0; i < 60; ++i)
      db.Exec("INSERT INTO firewall_suspicious (ip, port, reason, first_seen, last_seen) VALUES ('198.51.100." +
              std::to_string(i) + "', 22, '" + std::to_string(i) +
              " failed auth attempts in last hour', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:" +
              (i < 10 ? "0" : "") + std::to_string(i % 60) + "+00:00')");
  }
  r = Call("GET", "/api/firewall/suspicious");
  ASSERT_EQ(r.status, 200);
  auto list = Body(r);
  // The list is capped at 50 and ordered newest last_seen first, so i=59 leads. Stored "+00:00"
  // times come back in "T…Z" form.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(Keys(list[0]), (std::vector<std::string>{"id", "ip", "port", "protocol", "direction",
                                                     "event_count", "reason", "first_seen", "last_seen"}));
  EXPECT_EQ(list[0]["ip"], "198.51.100.59");
  EXPECT_EQ(list[0]["last_seen"], "2026-01-01T00:00:59Z");

  r = Call("POST", "/api/firewall/suspicious/abc/block");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "invalid id");
  // An id with no matching row answers 500 and passes the database's error text through.
  r = Call("POST", "/api/firewall/suspicious/987654/block");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "sql: no rows in result set");

  const auto id = std::to_string(list[0]["id"].get<int>());
  // Blocking copies the ip and prefixes the stored reason. The suspicious row is removed, leaving
  // 59.
  r = Call("POST", "/api/firewall/suspicious/" + id + "/block");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"ip blocked"})");
  auto db = Probe();
  EXPECT_EQ(db.Lines("SELECT ip, reason FROM firewall_blocked_ips"),
            std::vector<std::string>{
                "198.51.100.59|Blocked from suspicious traffic: 59 failed auth attempts in last hour"});
  EXPECT_EQ(db.Count("firewall_suspicious"), 59);
}

TEST_F(FirewallAPI, DriverFailures) {
  ServerProcess s;
  // The stub fails the listing with a stderr message and exit 4, and fails the flush of the
  // inbound chain with exit 1. Every other invocation succeeds.
  s.StubCommand("iptables",
                "case \"$*\" in\n"
                "  '-L -n') echo 'iptables: Permission denied (you must be root).' >&2; exit 4;;\n"
                "  '-F TORVANE-FW-IN') exit 1;;\n"
                "esac\nexit 0");
  Boot(s);
  auto r = Call("GET", "/api/firewall/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["iptables_ok"], false);
  // Status still answers 200. The reported error is the tool's stderr followed by ": exit status
  // 4".
  EXPECT_EQ(Body(r)["iptables_error"], "iptables: Permission denied (you must be root).: exit status 4");

  // The enable fails on the flush with exit 1, but the switch is stored as on anyway.
  r = Call("PUT", "/api/firewall/enable", R"({"enabled":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "exit status 1");
  // Stored although the apply failed.
  EXPECT_EQ(Body(Call("GET", "/api/firewall/status"))["enabled"], true);

  // With the same failing driver, adding a block still answers 201, while removing it answers 500.
  r = Call("POST", "/api/firewall/blocked-ips", R"({"ip":"203.0.113.9"})");
  EXPECT_EQ(r.status, 201);
  r = Call("DELETE", "/api/firewall/blocked-ips/203.0.113.9");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "exit status 1");
  // The rule add answers 500, yet the row was stored.
  r = Call("POST", "/api/firewall/rules", R"({"port":8443,"direction":"inbound","action":"allow"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Probe().Scalar("SELECT COUNT(*) FROM firewall_rules WHERE port=8443"), "1");
  EXPECT_EQ(Call("POST", "/api/firewall/sync").status, 500);
  // "{}" is a valid policy body; here it fails only when the policy is applied.
  EXPECT_EQ(Call("PUT", "/api/firewall/policy", "{}").status, 500);
  // Clearing the list answers 200 despite the failing driver, and the server is still running
  // afterwards.
  r = Call("DELETE", "/api/firewall/blocked-ips");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(s.Running());
}

TEST_F(FirewallAPI, MissingIptables) {
  // With PATH pointing at a missing directory, the lookup for the iptables executable fails. Its
  // message is passed through in both the status reply and the sync error.
  ServerProcess s({{"PATH", "/nonexistent"}});
  Boot(s);
  auto r = Call("GET", "/api/firewall/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["iptables_ok"], false);
  EXPECT_NE(Body(r)["iptables_error"].get<std::string>().find("executable file not found"), std::string::npos);
  r = Call("POST", "/api/firewall/sync");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.Error().find("executable file not found"), std::string::npos) << r.body;
}

TEST_F(FirewallAPI, AStoredSwitchThatIsOnIsAppliedAtStartUp) {
  tvtest::TempDir data("torvane-fw-data");
  {
    // The first server stores a blocked address and turns the switch on. The second server then
    // starts on the same data directory.
    ServerProcess first({{"DATA_DIR", data.Join("d")}});
    Boot(first);
    ASSERT_EQ(Call("POST", "/api/firewall/blocked-ips", R"({"ip":"203.0.113.9"})").status, 201);
    ASSERT_EQ(Call("PUT", "/api/firewall/enable", R"({"enabled":true})").status, 200);
    first.Stop();
  }
  ServerProcess second({{"DATA_DIR", data.Join("d")}});
  ASSERT_TRUE(second.Start());
  // Boot is not used here because no login is needed. server_ is set directly so the fixture's
  // helpers point at the second process.
  server_ = &second;
  // The test waits up to 10 seconds for the start-up apply to log that it finished before reading
  // the recorded commands.
  ASSERT_TRUE(second.WaitForStderr("firewall: sync at start-up: applied", 10s)) << second.Stderr();
  auto calls = second.CommandCalls("iptables");
  EXPECT_EQ(calls.front(), "-N TORVANE-FW-IN");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "-A TORVANE-FW-IN -s 203.0.113.9 -j DROP"), calls.end());
}

}  // namespace
