// The packet-filter driver against a recording stand-in: the exact command
// sequences, which failures are ignored and which are returned, the
// availability text, the time-out, the lock, and the batch that must leave
// the chains exactly as the one-command-per-rule sequence does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "firewall/fake_iptables.hpp"
#include "firewall/iptables.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using firewall::ApplyRule;
using firewall::IPTables;
using firewall::IPTablesOptions;
using Lines = std::vector<std::string>;

const Lines kEnsure = {"-N TORVANE-FW-IN", "-N TORVANE-FW-OUT", "-C INPUT -j TORVANE-FW-IN",
                       "-C OUTPUT -j TORVANE-FW-OUT"};
const Lines kFlush = {"-F TORVANE-FW-IN", "-F TORVANE-FW-OUT"};
// When enabled, the head rules come right after the flush: loopback and established traffic, then
// an inbound accept for the port given to the constructor.
const Lines kHead = {
    "-A TORVANE-FW-IN -i lo -j ACCEPT",
    "-A TORVANE-FW-OUT -o lo -j ACCEPT",
    "-A TORVANE-FW-IN -m state --state ESTABLISHED,RELATED -j ACCEPT",
    "-A TORVANE-FW-OUT -m state --state ESTABLISHED,RELATED -j ACCEPT",
    "-A TORVANE-FW-IN -p tcp --dport 1987 -j ACCEPT",
};

Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Three inbound allow rules, all enabled, shared by several tests below.
const std::vector<ApplyRule> kSeeded = {{22, "tcp", "inbound", "allow", true},
                                        {80, "tcp", "inbound", "allow", true},
                                        {443, "tcp", "inbound", "allow", true}};

// Tests pass 32 together with an installed restore program to get the batch; the others run one
// command per rule.
IPTablesOptions Opts(const tvtest::FakeIPTables& fake, size_t batchAbove = 0) {
  IPTablesOptions o;
  o.program = fake.Program();
  o.batchAbove = batchAbove;
  return o;
}

struct SequenceCase {
  const char* name;
  bool enabled;
  std::string in, out;
  std::vector<ApplyRule> rules;
  Lines blocked;
  Lines failOn;  // argument lists the stand-in refuses
  Lines want;
};

// These cases fix the driver's choices. A protocol of "any" becomes a tcp rule and then a udp
// rule. Only the exact lowercase "outbound" goes to the out chain, and only "deny" drops, so
// "Outbound"/"Deny" becomes an inbound accept. A disabled rule is left out. Blocked addresses come
// in order, each as an inbound -s and an outbound -d drop, before the port rules. The two default
// policies come last. A failed -N or append is ignored and the rest still run.
TEST(IPTablesDriver, CommandSequences) {
  const SequenceCase cases[] = {
      {"seeded rules, allow and allow", true, "allow", "allow", kSeeded, {}, {},
       Cat({kEnsure, kFlush, kHead,
            {"-A TORVANE-FW-IN -p tcp --dport 22 -j ACCEPT",
             "-A TORVANE-FW-IN -p tcp --dport 80 -j ACCEPT",
             "-A TORVANE-FW-IN -p tcp --dport 443 -j ACCEPT", "-A TORVANE-FW-IN -j ACCEPT",
             "-A TORVANE-FW-OUT -j ACCEPT"}})},
      {"disabled: two accept-all chains", false, "deny", "deny", kSeeded, {"203.0.113.9"}, {},
       Cat({kEnsure, kFlush, {"-A TORVANE-FW-IN -j ACCEPT", "-A TORVANE-FW-OUT -j ACCEPT"}})},
      {"any gives tcp then udp; outbound; deny", true, "allow", "allow",
       {{53, "any", "outbound", "deny", true}, {123, "udp", "inbound", "allow", true}}, {}, {},
       Cat({kEnsure, kFlush, kHead,
            {"-A TORVANE-FW-OUT -p tcp --dport 53 -j DROP",
             "-A TORVANE-FW-OUT -p udp --dport 53 -j DROP",
             "-A TORVANE-FW-IN -p udp --dport 123 -j ACCEPT", "-A TORVANE-FW-IN -j ACCEPT",
             "-A TORVANE-FW-OUT -j ACCEPT"}})},
      {"capitalised direction and action, disabled rule left out", true, "allow", "allow",
       {{8080, "tcp", "Outbound", "Deny", true}, {9090, "tcp", "inbound", "deny", false}}, {}, {},
       Cat({kEnsure, kFlush, kHead,
            {"-A TORVANE-FW-IN -p tcp --dport 8080 -j ACCEPT", "-A TORVANE-FW-IN -j ACCEPT",
             "-A TORVANE-FW-OUT -j ACCEPT"}})},
      {"deny defaults; Deny is not deny", true, "deny", "Deny", {}, {}, {},
       Cat({kEnsure, kFlush, kHead,
            {"-A TORVANE-FW-IN -j DROP", "-A TORVANE-FW-OUT -j ACCEPT"}})},
      {"blocked addresses in order before port rules", true, "allow", "deny",
       {{22, "tcp", "inbound", "allow", true}}, {"203.0.113.9", "198.51.100.0/24"}, {},
       Cat({kEnsure, kFlush, kHead,
            {"-A TORVANE-FW-IN -s 203.0.113.9 -j DROP",
             "-A TORVANE-FW-OUT -d 203.0.113.9 -j DROP",
             "-A TORVANE-FW-IN -s 198.51.100.0/24 -j DROP",
             "-A TORVANE-FW-OUT -d 198.51.100.0/24 -j DROP",
             "-A TORVANE-FW-IN -p tcp --dport 22 -j ACCEPT", "-A TORVANE-FW-IN -j ACCEPT",
             "-A TORVANE-FW-OUT -j DROP"}})},
      {"a rejected address and protocol are skipped, the rest still go in", true, "allow",
       "allow", {{7, "bogus", "inbound", "allow", true}, {22, "tcp", "inbound", "allow", true}},
       {"2001:db8::1", "203.0.113.9"},
       {"-A TORVANE-FW-IN -s 2001:db8::1 -j DROP", "-A TORVANE-FW-OUT -d 2001:db8::1 -j DROP",
        "-A TORVANE-FW-IN -p bogus --dport 7 -j ACCEPT"},
       Cat({kEnsure, kFlush, kHead,
            {"-A TORVANE-FW-IN -s 2001:db8::1 -j DROP", "-A TORVANE-FW-OUT -d 2001:db8::1 -j DROP",
             "-A TORVANE-FW-IN -s 203.0.113.9 -j DROP",
             "-A TORVANE-FW-OUT -d 203.0.113.9 -j DROP",
             "-A TORVANE-FW-IN -p bogus --dport 7 -j ACCEPT",
             "-A TORVANE-FW-IN -p tcp --dport 22 -j ACCEPT", "-A TORVANE-FW-IN -j ACCEPT",
             "-A TORVANE-FW-OUT -j ACCEPT"}})},
      {"missing jumps are inserted at position 1; chain creation failures ignored", true,
       "allow", "allow", {}, {},
       {"-N TORVANE-FW-IN", "-N TORVANE-FW-OUT", "-C INPUT -j TORVANE-FW-IN",
        "-C OUTPUT -j TORVANE-FW-OUT"},
       Cat({{"-N TORVANE-FW-IN", "-N TORVANE-FW-OUT", "-C INPUT -j TORVANE-FW-IN",
             "-I INPUT 1 -j TORVANE-FW-IN", "-C OUTPUT -j TORVANE-FW-OUT",
             "-I OUTPUT 1 -j TORVANE-FW-OUT"},
            kFlush, kHead, {"-A TORVANE-FW-IN -j ACCEPT", "-A TORVANE-FW-OUT -j ACCEPT"}})},
      {"disable ignores every failure", false, "allow", "allow", {}, {},
       {"-F TORVANE-FW-IN", "-F TORVANE-FW-OUT", "-A TORVANE-FW-IN -j ACCEPT"},
       // The flush stops at its first failure; the two appends still run.
       Cat({kEnsure,
            {"-F TORVANE-FW-IN", "-A TORVANE-FW-IN -j ACCEPT", "-A TORVANE-FW-OUT -j ACCEPT"}})},
      // Values that would turn into options or negations never reach iptables.
      {"hostile stored values are left out", true, "allow", "allow",
       {{22, "!", "inbound", "deny", true}, {23, "tcp -j ACCEPT", "inbound", "deny", true},
        {24, "--help", "inbound", "deny", true}, {25, "", "inbound", "deny", true}},
       {"-j", "! 203.0.113.9", "203.0.113.9 ", "host.example", "10.0.0.1/33"}, {},
       Cat({kEnsure, kFlush, kHead, {"-A TORVANE-FW-IN -j ACCEPT", "-A TORVANE-FW-OUT -j ACCEPT"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvtest::FakeIPTables fake;
    for (const auto& f : c.failOn) fake.FailOn(f);
    IPTables ipt(1987, Opts(fake));
    EXPECT_NO_THROW(ipt.Apply(c.enabled, c.in, c.out, c.rules, c.blocked));
    EXPECT_EQ(fake.Calls(), c.want);
    // CommandsRun counts every command started, including those that failed.
    EXPECT_EQ(ipt.CommandsRun(), c.want.size());
  }
}

// When enabled, a failed jump insert or flush ends the apply at once, and no later command runs.
// The exception carries only the exit status, not what the program wrote to standard error.
TEST(IPTablesDriver, ReturnedFailuresStopTheApply) {
  struct Case {
    const char* name;
    std::string failOn;
    Lines want;
  } cases[] = {
      {"jump cannot be inserted", "-I INPUT 1 -j TORVANE-FW-IN",
       {"-N TORVANE-FW-IN", "-N TORVANE-FW-OUT", "-C INPUT -j TORVANE-FW-IN",
        "-I INPUT 1 -j TORVANE-FW-IN"}},
      {"outbound jump cannot be inserted", "-I OUTPUT 1 -j TORVANE-FW-OUT",
       {"-N TORVANE-FW-IN", "-N TORVANE-FW-OUT", "-C INPUT -j TORVANE-FW-IN",
        "-C OUTPUT -j TORVANE-FW-OUT", "-I OUTPUT 1 -j TORVANE-FW-OUT"}},
      {"first flush fails", "-F TORVANE-FW-IN", Cat({kEnsure, {"-F TORVANE-FW-IN"}})},
      {"second flush fails", "-F TORVANE-FW-OUT", Cat({kEnsure, kFlush})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvtest::FakeIPTables fake;
    fake.FailOn(c.failOn, 3, "should not show");
    // A jump that is missing makes -C fail, so the insert is tried.
    if (c.failOn.rfind("-I INPUT", 0) == 0) fake.FailOn("-C INPUT -j TORVANE-FW-IN");
    if (c.failOn.rfind("-I OUTPUT", 0) == 0) fake.FailOn("-C OUTPUT -j TORVANE-FW-OUT");
    IPTables ipt(1987, Opts(fake));
    try {
      ipt.Apply(true, "allow", "allow", kSeeded, {});
      ADD_FAILURE() << "no error";
    } catch (const firewall::CommandError& e) {
      // Commands run without collected output report only their failure.
      EXPECT_STREQ(e.what(), "exit status 3");
    }
    EXPECT_EQ(fake.Calls(), c.want);
  }
}

// CheckAvailable runs "-L -n" and returns nothing on success. On failure, the program's standard
// error, trimmed of leading blanks and the trailing newline, comes before ": exit status 4". A
// program that cannot be found gives text with "executable file not found", and Apply then throws.
TEST(IPTablesDriver, CheckAvailableTextStartsWithTheProgramsOwnMessage) {
  tvtest::FakeIPTables fake;
  IPTables ipt(1987, Opts(fake));
  EXPECT_EQ(ipt.CheckAvailable(), std::nullopt);
  EXPECT_EQ(fake.Calls(), Lines{"-L -n"});

  fake.FailOn("-L -n", 4, "  iptables v1.8.9 (legacy): can't initialize iptables table `filter'\n");
  EXPECT_EQ(ipt.CheckAvailable(),
            "iptables v1.8.9 (legacy): can't initialize iptables table `filter': exit status 4");

  IPTablesOptions missing;
  missing.program = fake.Dir() + "/no-such-iptables";
  IPTables none(1987, missing);
  auto err = none.CheckAvailable();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("executable file not found"), std::string::npos) << *err;
  EXPECT_THROW(none.Apply(true, "allow", "allow", {}, {}), firewall::CommandError);
}

TEST(IPTablesDriver, FoundOnPath) {
  tvtest::FakeIPTables fake;
  tvtest::ScopedEnv env{{"PATH", fake.Dir() + ":/usr/bin:/bin"}};
  IPTables ipt(8080, {});
  ipt.Apply(false, "allow", "allow", {}, {});
  EXPECT_EQ(fake.Calls(),
            Cat({kEnsure, kFlush, {"-A TORVANE-FW-IN -j ACCEPT", "-A TORVANE-FW-OUT -j ACCEPT"}}));
}

// The 300 ms limit kills the minute-long sleep, and the error names the time-out. The second apply
// shows the lock was released when the exception left Apply.
TEST(IPTablesDriver, AHungCommandIsKilledAndReported) {
  tvtest::FakeIPTables fake;
  fake.HangOn("-F TORVANE-FW-IN");
  IPTablesOptions o = Opts(fake);
  o.timeout = 300ms;
  IPTables ipt(1987, o);
  try {
    ipt.Apply(true, "allow", "allow", {}, {});
    ADD_FAILURE() << "no error";
  } catch (const firewall::CommandError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  // The lock is free again: the next apply runs.
  fake.ClearCalls();
  ipt.Apply(false, "allow", "allow", {}, {});
  EXPECT_EQ(fake.Calls().front(), "-N TORVANE-FW-IN");
}

// Each apply holds the lock for its whole sequence, so the log must show one full sequence and
// then the other, in either order. RuleSet gives the token lists the enabled apply appends, and
// each is rebuilt here as an "-A" line.
TEST(IPTablesDriver, ConcurrentAppliesDoNotInterleave) {
  tvtest::FakeIPTables fake;
  IPTables ipt(1987, Opts(fake));
  std::vector<std::string> blocked;
  for (int i = 1; i <= 10; ++i) blocked.push_back("203.0.113." + std::to_string(i));
  std::thread a([&] { ipt.Apply(true, "deny", "allow", kSeeded, blocked); });
  std::thread b([&] { ipt.Apply(false, "allow", "allow", {}, {}); });
  a.join();
  b.join();
  Lines full = Cat({kEnsure, kFlush});
  for (auto& s : IPTables::RuleSet(1987, "deny", "allow", kSeeded, blocked)) {
    std::string line = "-A";
    for (auto& t : s) line += " " + t;
    full.push_back(line);
  }
  Lines off = Cat({kEnsure, kFlush, {"-A TORVANE-FW-IN -j ACCEPT", "-A TORVANE-FW-OUT -j ACCEPT"}});
  auto calls = fake.Calls();
  EXPECT_TRUE(calls == Cat({full, off}) || calls == Cat({off, full}));
}

// ---- the batch ----

std::vector<std::string> BlockedList(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back("198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250));
  return out;
}

// The "-A ..." lines of a restore input.
Lines Appends(const std::string& input) {
  Lines out;
  for (auto& l : tvtest::SplitLines(input))
    if (l.rfind("-A ", 0) == 0) out.push_back(l);
  return out;
}

// The sequence gives 7 fixed lines (5 head rules and 2 defaults), 200 blocked lines for 100
// addresses, and 5 port lines (three seeded rules plus tcp and udp for port 53). The batch still
// runs the four ensure commands and then one restore. Its input flushes both chains, holds the
// same appends in the same order, and ends with COMMIT, so CommandsRun is 4 + 1 = 5.
TEST(IPTablesDriver, BatchLeavesTheSameChainsAsOneCommandPerRule) {
  const auto blocked = BlockedList(100);
  std::vector<ApplyRule> rules = kSeeded;
  rules.push_back({53, "any", "outbound", "deny", true});

  tvtest::FakeIPTables seq;
  IPTables one(1987, Opts(seq));
  one.Apply(true, "deny", "allow", rules, blocked);
  Lines seqAppends;
  for (auto& l : seq.Calls())
    if (l.rfind("-A ", 0) == 0) seqAppends.push_back(l);
  ASSERT_EQ(seqAppends.size(), 7u + 200u + 5u);

  tvtest::FakeIPTables bat;
  bat.InstallRestore(0);
  IPTables batch(1987, Opts(bat, 32));
  batch.Apply(true, "deny", "allow", rules, blocked);
  EXPECT_EQ(bat.Calls(), Cat({kEnsure, {"restore --noflush"}}));
  ASSERT_EQ(bat.RestoreInputs().size(), 1u);
  const std::string input = bat.RestoreInputs()[0];
  EXPECT_EQ(input.rfind("*filter\n-F TORVANE-FW-IN\n-F TORVANE-FW-OUT\n-A ", 0), 0u) << input;
  EXPECT_EQ(input.substr(input.size() - 7), "COMMIT\n");
  EXPECT_EQ(Appends(input), seqAppends);
  EXPECT_EQ(batch.CommandsRun(), 5u);
}

// A restore that exits 1 is not reported. The driver goes on from the flush with one command per
// rule, in RuleSet order, without repeating the ensure steps.
TEST(IPTablesDriver, FailedBatchFallsBackToOneCommandPerRule) {
  const auto blocked = BlockedList(40);
  tvtest::FakeIPTables fake;
  fake.InstallRestore(1);
  IPTables ipt(1987, Opts(fake, 32));
  ipt.Apply(true, "allow", "allow", kSeeded, blocked);
  auto calls = fake.Calls();
  ASSERT_GT(calls.size(), 6u);
  EXPECT_EQ(calls[4], "restore --noflush");
  Lines rest(calls.begin() + 5, calls.end());
  Lines want = kFlush;
  for (auto& s : IPTables::RuleSet(1987, "allow", "allow", kSeeded, blocked)) {
    std::string line = "-A";
    for (auto& t : s) line += " " + t;
    want.push_back(line);
  }
  EXPECT_EQ(rest, want);
}

// The batch leaves out the IPv6 address, so its 40 IPv4 addresses give 80 lines plus the 7 fixed
// ones. Without a restore program, the plain sequence still sends all 41 addresses: 4 ensure, 2
// flush, 7 fixed and 82 blocked lines.
TEST(IPTablesDriver, BatchLeavesOutWhatIptablesWouldRefuseAndNeedsItsOwnRestore) {
  auto blocked = BlockedList(40);
  blocked.insert(blocked.begin() + 3, "2001:db8::7");
  tvtest::FakeIPTables fake;
  fake.InstallRestore(0);
  IPTables ipt(1987, Opts(fake, 32));
  ipt.Apply(true, "allow", "allow", {}, blocked);
  ASSERT_EQ(fake.RestoreInputs().size(), 1u);
  const auto lines = Appends(fake.RestoreInputs()[0]);
  EXPECT_EQ(lines.size(), 7u + 80u);
  for (auto& l : lines) EXPECT_EQ(l.find("2001:db8"), std::string::npos) << l;

  // Without a restore program beside the stand-in, no batch is tried.
  tvtest::FakeIPTables plain;
  IPTables ipt2(1987, Opts(plain, 32));
  ipt2.Apply(true, "allow", "allow", {}, blocked);
  for (auto& c : plain.Calls()) EXPECT_EQ(c.find("restore"), std::string::npos);
  EXPECT_EQ(plain.Calls().size(), 4u + 2u + 7u + 82u);
}

}  // namespace
