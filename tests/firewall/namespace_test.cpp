// One end-to-end run of the driver against the real iptables, inside a
// network namespace of its own created here, so that the host's packet
// filter is never touched. Skipped when iptables or the privilege to make a
// namespace is missing.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "firewall/iptables.hpp"
#include "support/server_harness.hpp"
#include "util/process.hpp"

namespace {

// Inode of a network namespace link, 0 when unreadable.
ino_t NetNamespace(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

// The real program, never a stand-in and never looked up on a PATH a test
// may have changed.
std::string RealIptables() {
  for (const char* p : {"/usr/sbin/iptables", "/sbin/iptables"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

enum ChildStatus { kOK = 0, kNoNamespace = 77, kSameNamespace = 78, kNoFilter = 79, kFailed = 80 };

TEST(IPTablesNamespace, ApplyBuildsTheChainsInAFreshNamespace) {
  const std::string program = RealIptables();
  if (program.empty()) GTEST_SKIP() << "iptables is not installed (Debian package iptables)";
  tvtest::TempDir dir("torvane-fw-netns");
  const std::string out = dir.Join("rules");
  const ino_t host = NetNamespace("/proc/self/ns/net");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves the host's namespace before anything runs; if it
    // cannot, or if it still shares the host's, it ends without running
    // iptables at all.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
    const ino_t mine = NetNamespace("/proc/self/ns/net");
    if (mine == 0 || host == 0 || mine == host) ::_exit(kSameNamespace);
    firewall::IPTablesOptions o;
    o.program = program;
    firewall::IPTables ipt(1987, o);
    if (ipt.CheckAvailable()) ::_exit(kNoFilter);
    try {
      ipt.Apply(true, "deny", "allow",
                {{22, "tcp", "inbound", "allow", true},
                 {80, "tcp", "inbound", "allow", true},
                 {443, "tcp", "inbound", "allow", true},
                 {53, "any", "outbound", "deny", true},
                 {9, "bogus", "inbound", "deny", true}},
                {"203.0.113.9", "2001:db8::1", "198.51.100.0/24"});
      // Applied twice: the chains are flushed, the jumps not repeated.
      ipt.Apply(true, "deny", "allow",
                {{22, "tcp", "inbound", "allow", true},
                 {80, "tcp", "inbound", "allow", true},
                 {443, "tcp", "inbound", "allow", true},
                 {53, "any", "outbound", "deny", true},
                 {9, "bogus", "inbound", "deny", true}},
                {"203.0.113.9", "2001:db8::1", "198.51.100.0/24"});
    } catch (...) {
      ::_exit(kFailed);
    }
    auto r = util::RunProcess({program, "-S"}, {});
    std::ofstream(out) << r.out;
    if (!r.ok()) ::_exit(kFailed);

    // 300 addresses, once one command per rule and once in one batch: the
    // chains must come out identical, rule for rule.
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i)
      many.push_back("198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250));
    const std::vector<firewall::ApplyRule> rules = {{22, "tcp", "inbound", "allow", true},
                                                    {53, "any", "outbound", "deny", true}};
    for (size_t batchAbove : {size_t(0), size_t(32)}) {
      firewall::IPTablesOptions bo = o;
      bo.batchAbove = batchAbove;
      firewall::IPTables b(1987, bo);
      try {
        b.Apply(true, "allow", "deny", rules, many);
      } catch (...) {
        ::_exit(kFailed);
      }
      auto listed = util::RunProcess({program, "-S"}, {});
      std::ofstream(out + (batchAbove ? ".batch" : ".seq")) << listed.out;
      std::ofstream(out + (batchAbove ? ".batch.n" : ".seq.n")) << b.CommandsRun();
    }
    ::_exit(kOK);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  switch (WEXITSTATUS(status)) {
    case kNoNamespace:
      GTEST_SKIP() << "no privilege to create a network namespace";
    case kSameNamespace:
      FAIL() << "the child did not get a namespace of its own; iptables was not run";
    case kNoFilter:
      GTEST_SKIP() << "iptables cannot list the filter table in a namespace here (kernel support)";
    case kOK:
      break;
    default:
      FAIL() << "apply in the namespace failed, status " << WEXITSTATUS(status);
  }
  const std::string got = tvtest::ReadFile(out);
  // `iptables -S` prints the state match as "-m state --state RELATED,ESTABLISHED".
  const std::string want =
      "-P INPUT ACCEPT\n"
      "-P FORWARD ACCEPT\n"
      "-P OUTPUT ACCEPT\n"
      "-N TORVANE-FW-IN\n"
      "-N TORVANE-FW-OUT\n"
      "-A INPUT -j TORVANE-FW-IN\n"
      "-A OUTPUT -j TORVANE-FW-OUT\n"
      "-A TORVANE-FW-IN -i lo -j ACCEPT\n"
      "-A TORVANE-FW-IN -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
      "-A TORVANE-FW-IN -p tcp -m tcp --dport 1987 -j ACCEPT\n"
      "-A TORVANE-FW-IN -s 203.0.113.9/32 -j DROP\n"
      "-A TORVANE-FW-IN -s 198.51.100.0/24 -j DROP\n"
      "-A TORVANE-FW-IN -p tcp -m tcp --dport 22 -j ACCEPT\n"
      "-A TORVANE-FW-IN -p tcp -m tcp --dport 80 -j ACCEPT\n"
      "-A TORVANE-FW-IN -p tcp -m tcp --dport 443 -j ACCEPT\n"
      "-A TORVANE-FW-IN -j DROP\n"
      "-A TORVANE-FW-OUT -o lo -j ACCEPT\n"
      "-A TORVANE-FW-OUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
      "-A TORVANE-FW-OUT -d 203.0.113.9/32 -j DROP\n"
      "-A TORVANE-FW-OUT -d 198.51.100.0/24 -j DROP\n"
      "-A TORVANE-FW-OUT -p tcp -m tcp --dport 53 -j DROP\n"
      "-A TORVANE-FW-OUT -p udp -m udp --dport 53 -j DROP\n"
      "-A TORVANE-FW-OUT -j ACCEPT\n";
  EXPECT_EQ(got, want);

  const std::string seq = tvtest::ReadFile(out + ".seq");
  EXPECT_EQ(tvtest::SplitLines(seq).size(), 5u + 7u + 600u + 3u + 2u);
  EXPECT_EQ(tvtest::ReadFile(out + ".batch"), seq);
  EXPECT_EQ(tvtest::ReadFile(out + ".seq.n"), std::to_string(4 + 2 + 7 + 600 + 3));
  EXPECT_EQ(tvtest::ReadFile(out + ".batch.n"), "5");
}

}  // namespace
