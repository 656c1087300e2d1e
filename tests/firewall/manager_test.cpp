// The firewall manager over a real database and a recording stand-in for
// iptables: protected ports, what is applied when, which failures are
// reported, and the applies it makes on its own (start-up, settings changed
// through the settings route).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "database/db.hpp"
#include "database/settings_store.hpp"
#include "firewall/fake_iptables.hpp"
#include "firewall/manager.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;

// The expected refusal texts are compared in full and include the port number; the 8080 case
// builds its own text inline because the monitor port differs there.
const std::string kMonitorMsg1987 =
    "Port 1987 is used by Torvane Monitor. Blocking it will lock you out of the dashboard. Set "
    "force=true to proceed anyway.";
const std::string kSSHMsg =
    "Port 22 is SSH. Blocking it may lock you out of the server. Set force=true to proceed "
    "anyway.";

// Members are built in declaration order, so the temp directory and ADMIN_PASSWORD exist before
// the database connects, and settings_ uses that same database; the fake iptables records every
// command the manager runs.
class ManagerTest : public ::testing::Test {
 protected:
  // Points the driver at the fake program with batchAbove 0, and points procNetTCP at a "no-tcp"
  // path this fixture never creates, so detection finds no connections.
  std::unique_ptr<firewall::Manager> Make(int port) {
    firewall::ManagerOptions o;
    o.iptables.program = fake_.Program();
    o.iptables.batchAbove = 0;
    o.procNetTCP = dir_.Join("no-tcp");
    return std::make_unique<firewall::Manager>(db_->SQL, settings_, port, o);
  }
  // Returns the ProtectedPortError message, or "" when AddRule accepted and stored the rule; any
  // other exception propagates and fails the test.
  std::string Refusal(firewall::Manager& m, int64_t port, const std::string& action, bool force) {
    try {
      m.AddRule({}, port, "tcp", "inbound", action, "", force);
    } catch (const firewall::ProtectedPortError& e) {
      return e.Message;
    }
    return "";
  }
  // Polls up to 500 times at 10 ms, about 5 s, for the applies that Start and the settings
  // listener run on their own.
  bool WaitForCalls(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (fake_.Calls().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  tvtest::TempDir dir_{"torvane-fw-manager"};
  tvtest::ScopedEnv env_{{"ADMIN_PASSWORD", "Admin123!"}};
  std::unique_ptr<database::DB> db_ = database::DB::Connect(dir_.path());
  database::SettingsStore settings_{db_->SQL};
  tvtest::FakeIPTables fake_;
};

TEST_F(ManagerTest, ProtectedPorts) {
  // server is the monitor port given to Make. The last case shows that the action check is
  // case-sensitive: "Deny" on port 22 is stored without a refusal.
  struct Case {
    int server;
    int64_t port;
    std::string action;
    bool force;
    std::string want;  // "" when stored
  } cases[] = {
      {1987, 22, "deny", false, kSSHMsg},
      {1987, 22, "deny", true, ""},
      {1987, 22, "allow", false, ""},
      {1987, 1987, "deny", false, kMonitorMsg1987},
      {1987, 1987, "allow", false, ""},
      {8080, 8080, "deny", false,
       "Port 8080 is used by Torvane Monitor. Blocking it will lock you out of the dashboard. "
       "Set force=true to proceed anyway."},
      {8080, 1987, "deny", false, ""},
      // The monitor port is checked first.
      {22, 22, "deny", false,
       "Port 22 is used by Torvane Monitor. Blocking it will lock you out of the dashboard. Set "
       "force=true to proceed anyway."},
      {1987, 23, "deny", false, ""},
      {1987, 22, "Deny", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.server) + " " + std::to_string(c.port) + " " + c.action);
    auto m = Make(c.server);
    const auto before = m->store().ListRules({}).size();
    EXPECT_EQ(Refusal(*m, c.port, c.action, c.force), c.want);
    // The rule count grows by one only when the rule was accepted, so a refused rule is never
    // stored.
    EXPECT_EQ(m->store().ListRules({}).size(), before + (c.want.empty() ? 1 : 0));
  }
  // The firewall is off: nothing was started.
  EXPECT_TRUE(fake_.Calls().empty());
}

// A fresh database already holds three rules; the apply in the next test shows them as inbound TCP
// accepts for ports 22, 80 and 443.
TEST_F(ManagerTest, FreshStatus) {
  auto m = Make(1987);
  auto s = m->Status({});
  EXPECT_EQ(models::Dump(models::ToJson(s)),
            R"({"enabled":false,"monitor_port":1987,"protected_port":1987,"default_inbound":"allow",)"
            R"("default_outbound":"allow","rule_count":3,"blocked_ip_count":0,"iptables_ok":true})");
  // The fake fails the listing with exit 2 and that stderr text. Status reports the failure in its
  // fields as "<stderr>: exit status 2" instead of throwing.
  fake_.FailOn("-L -n", 2, "no permission");
  s = m->Status({});
  EXPECT_FALSE(s.IptablesOK);
  EXPECT_EQ(s.IptablesError, "no permission: exit status 2");
}

TEST_F(ManagerTest, OffStoresWithoutAnyProcessOnAppliesEverything) {
  auto m = Make(1987);
  auto r = m->AddRule({}, 53, "", "outbound", "deny", "", false);
  EXPECT_EQ(r.Protocol, "tcp");
  EXPECT_EQ(r.Comment, "");
  EXPECT_EQ(models::ToJson(r).contains("comment"), false);
  m->AddRule({}, 5353, "any", "inbound", "allow", "mdns", false);
  m->BlockIP({}, "203.0.113.9", "scanner");
  m->SetPolicy({}, "deny", "allow");
  m->DeleteRule({}, 999);
  m->UnblockIP({}, "198.51.100.1");
  EXPECT_EQ(m->ClearBlockedIPs({}), 1);
  m->BlockIP({}, "203.0.113.10", "");
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_EQ(m->iptables().CommandsRun(), 0u);

  // Enabling applies the stored state. Loopback and established traffic come first, then the
  // monitor port, then the blocked address on both chains, then the rules (the "any" rule on 5353
  // becomes a tcp and a udp rule), and finally the defaults, where inbound deny becomes DROP and
  // outbound allow becomes ACCEPT.
  m->SetEnabled({}, true);
  auto calls = fake_.Calls();
  std::vector<std::string> appends;
  for (auto& c : calls)
    if (c.rfind("-A ", 0) == 0) appends.push_back(c);
  EXPECT_EQ(appends, (std::vector<std::string>{
                         "-A TORVANE-FW-IN -i lo -j ACCEPT",
                         "-A TORVANE-FW-OUT -o lo -j ACCEPT",
                         "-A TORVANE-FW-IN -m state --state ESTABLISHED,RELATED -j ACCEPT",
                         "-A TORVANE-FW-OUT -m state --state ESTABLISHED,RELATED -j ACCEPT",
                         "-A TORVANE-FW-IN -p tcp --dport 1987 -j ACCEPT",
                         "-A TORVANE-FW-IN -s 203.0.113.10 -j DROP",
                         "-A TORVANE-FW-OUT -d 203.0.113.10 -j DROP",
                         "-A TORVANE-FW-IN -p tcp --dport 22 -j ACCEPT",
                         "-A TORVANE-FW-IN -p tcp --dport 80 -j ACCEPT",
                         "-A TORVANE-FW-IN -p tcp --dport 443 -j ACCEPT",
                         "-A TORVANE-FW-IN -p tcp --dport 5353 -j ACCEPT",
                         "-A TORVANE-FW-IN -p udp --dport 5353 -j ACCEPT",
                         "-A TORVANE-FW-OUT -p tcp --dport 53 -j DROP",
                         "-A TORVANE-FW-IN -j DROP",
                         "-A TORVANE-FW-OUT -j ACCEPT",
                     }));
  // Switching off runs the driver too: two accept-all chains.
  fake_.ClearCalls();
  m->SetEnabled({}, false);
  EXPECT_EQ(fake_.Calls().back(), "-A TORVANE-FW-OUT -j ACCEPT");
  // Switching off makes 8 calls in total and ends with the outbound accept-all, so the driver runs
  // even when the firewall is being disabled.
  EXPECT_EQ(fake_.Calls().size(), 8u);
}

// Blocking the same address again returns the existing row unchanged, with its id, reason and
// time, and adds no second row.
TEST_F(ManagerTest, BlockingTwiceKeepsTheFirstRow) {
  auto m = Make(1987);
  auto a = m->BlockIP({}, "203.0.113.9", "first");
  auto b = m->BlockIP({}, "203.0.113.9", "second");
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(b.Reason, "first");
  EXPECT_EQ(a.BlockedAt, b.BlockedAt);
  EXPECT_EQ(m->store().CountBlockedIPs({}), 1);
}

// Only the exact lowercase "deny" is stored as deny; "DENY", "block" and "" are all stored as
// allow.
TEST_F(ManagerTest, OddPoliciesAreStoredAsAllow) {
  auto m = Make(1987);
  m->SetPolicy({}, "DENY", "block");
  auto p = m->store().GetDefaultPolicy({});
  EXPECT_EQ(p.Inbound, "allow");
  EXPECT_EQ(p.Outbound, "allow");
  m->SetPolicy({}, "deny", "");
  p = m->store().GetDefaultPolicy({});
  EXPECT_EQ(p.Inbound, "deny");
  EXPECT_EQ(p.Outbound, "allow");
  // A row emptied elsewhere reads as allow.
  settings_.Set({}, database::settings::kFirewallDefaultInbound, "");
  EXPECT_EQ(m->store().GetDefaultPolicy({}).Inbound, "allow");
}

// With the firewall on, every later apply fails because flushing the inbound chain exits 1.
// BlockIP and ClearBlockedIPs still return normally, while the other operations throw CommandError
// with "exit status 1".
TEST_F(ManagerTest, WhichDriverFailuresAreReported) {
  auto m = Make(1987);
  m->SetEnabled({}, true);
  fake_.FailOn("-F TORVANE-FW-IN", 1);
  // Stored and answered although the apply failed.
  auto row = m->BlockIP({}, "203.0.113.9", "x");
  EXPECT_EQ(row.IP, "203.0.113.9");
  EXPECT_EQ(m->ClearBlockedIPs({}), 1);
  auto expectFailure = [](auto fn) {
    try {
      fn();
      ADD_FAILURE() << "no error";
    } catch (const firewall::CommandError& e) {
      EXPECT_STREQ(e.what(), "exit status 1");
    }
  };
  expectFailure([&] { m->UnblockIP({}, "203.0.113.9"); });
  expectFailure([&] { m->DeleteRule({}, 424242); });
  expectFailure([&] { m->SetPolicy({}, "deny", "deny"); });
  expectFailure([&] { m->Sync({}); });
  expectFailure([&] { m->SetEnabled({}, true); });
  const auto before = m->store().ListRules({}).size();
  expectFailure([&] { m->AddRule({}, 8443, "tcp", "inbound", "allow", "", false); });
  // AddRule stores the row before its apply fails, so the throw does not roll the rule back.
  EXPECT_EQ(m->store().ListRules({}).size(), before + 1);  // the rule stays stored
}

// The two suspicious rows share one address and differ by port (443 and 0). The list order is not
// relied on, so the id is chosen by port.
TEST_F(ManagerTest, BlockSuspiciousBlocksTheAddressAndRemovesThatRowOnly) {
  auto m = Make(1987);
  auto now = util::Time::NowUTC();
  m->store().UpsertSuspicious({}, "198.51.100.4", 443, "tcp", "inbound", "25 connections to port 443", now);
  m->store().UpsertSuspicious({}, "198.51.100.4", 0, "tcp", "inbound", "60 total inbound connections", now);
  auto list = m->store().ListSuspicious({}, 50);
  ASSERT_EQ(list.size(), 2u);
  int64_t id = list[0].Port == 443 ? list[0].ID : list[1].ID;
  m->BlockSuspicious({}, id);
  auto blocked = m->store().ListBlockedIPs({});
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].IP, "198.51.100.4");
  // The reason is the fixed prefix followed by the description of the row that was blocked; the
  // port-0 row is left untouched.
  EXPECT_EQ(blocked[0].Reason, "Blocked from suspicious traffic: 25 connections to port 443");
  list = m->store().ListSuspicious({}, 50);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Port, 0);
  EXPECT_THROW(m->BlockSuspicious({}, id), firewall::NoRowError);
}

// The inner scope destroys the first manager before the setting is changed, so only the second
// manager can produce the calls that follow.
TEST_F(ManagerTest, StartAppliesTheStoredConfigurationOnlyWhenOn) {
  {
    auto m = Make(1987);
    m->Start();
    // Detection ran (nothing to find); no apply while the switch is off.
    std::this_thread::sleep_for(100ms);
    m->Stop();
    EXPECT_TRUE(fake_.Calls().empty());
  }
  settings_.Set({}, database::settings::kFirewallEnabled, "true");
  auto m = Make(1987);
  m->Start();
  // An apply starts by creating the inbound chain and ends with the outbound accept-all; at least
  // 16 calls are made before it completes.
  ASSERT_TRUE(WaitForCalls(16));
  m->Stop();
  auto calls = fake_.Calls();
  EXPECT_EQ(calls.front(), "-N TORVANE-FW-IN");
  EXPECT_EQ(calls.back(), "-A TORVANE-FW-OUT -j ACCEPT");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "-A TORVANE-FW-IN -p tcp --dport 443 -j ACCEPT"),
            calls.end());
}

// Neither an unrelated key nor a policy change made while the firewall is off triggers an apply.
// Once it is enabled, the apply uses the inbound deny stored earlier, which is why "-A
// TORVANE-FW-IN -j DROP" must appear.
TEST_F(ManagerTest, FollowsFirewallSettingsChangedElsewhere) {
  auto m = Make(1987);
  m->Start();
  settings_.Set({}, "theme", "light");  // not the firewall's
  settings_.Set({}, database::settings::kFirewallDefaultInbound, "deny");  // off: nothing
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fake_.Calls().empty());
  settings_.Set({}, database::settings::kFirewallEnabled, "true");
  ASSERT_TRUE(WaitForCalls(16));
  // WaitForCalls can return in the middle of an apply, so this loop waits for the final append
  // before the calls are inspected.
  for (int i = 0; i < 100 && fake_.Calls().back() != "-A TORVANE-FW-OUT -j ACCEPT"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake_.Calls().back(), "-A TORVANE-FW-OUT -j ACCEPT");
  auto calls = fake_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "-A TORVANE-FW-IN -j DROP"), calls.end());
  m->Stop();
}

}  // namespace
