// Suspicious-traffic detection: the parsers (connection table fields,
// private addresses, addresses in messages, addresses and protocols bound
// for iptables) and whole runs over seeded log rows and a fixture
// connection table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "database/settings_store.hpp"
#include "firewall/address.hpp"
#include "firewall/detect.hpp"
#include "firewall/store.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"

namespace {

using firewall::ProcAddr;

TEST(FirewallParsers, ParseProcAddr) {
  struct Case {
    const char* field;
    std::optional<ProcAddr> want;
  } cases[] = {
      {"0100007F:0050", ProcAddr{"127.0.0.1", 80}},
      {"046433C6:01BB", ProcAddr{"198.51.100.4", 443}},
      {"046433c6:01bb", ProcAddr{"198.51.100.4", 443}},
      {"FFFFFFFF:FFFF", ProcAddr{"255.255.255.255", 65535}},
      {"0100007F:FFFFFFFF", ProcAddr{"127.0.0.1", 0xFFFFFFFFu}},  // 32-bit port value
      {"0100007F:100000000", std::nullopt},                       // past 32 bits
      {"00000000:0000", std::nullopt},                            // 0.0.0.0
      {"00000000:0050", std::nullopt},
      {"0100007F", std::nullopt},       // no port
      {"0100007F:", std::nullopt},      // empty port
      {"0100007F:0050:1", std::nullopt},  // three parts
      {"0100007F:xyz", std::nullopt},
      {"0100007F:+50", std::nullopt},
      {"100007F:0050", std::nullopt},   // seven characters
      {"000000000100007F:0050", std::nullopt},  // IPv6 table form
      {"ZZ00007F:0050", ProcAddr{"127.0.0.0", 80}},  // a pair that does not parse counts as 0
      {"", std::nullopt},
      {":", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(firewall::parseProcAddr(c.field), c.want);
  }
}

TEST(FirewallParsers, IsPrivateIP) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"203.0.113.7", false},   {"8.8.8.8", false},       {"172.15.255.255", false},
      {"172.32.0.1", false},    {"169.253.1.1", false},   {"192.169.0.1", false},
      {"11.0.0.1", false},      {"127.0.0.1", true},      {"127.255.0.9", true},
      {"10.0.0.9", true},       {"172.16.0.1", true},     {"172.31.255.255", true},
      {"192.168.1.5", true},    {"169.254.10.20", true},  {"0.0.0.0", false},
      {"2001:db8::1", false},   {"2606:4700::1111", false}, {"::1", true},
      {"fc00::1", true},        {"fd12:3456::1", true},   {"fe80::1", true},
      {"febf::1", true},        {"fec0::1", false},       {"::ffff:10.1.2.3", true},
      {"::ffff:203.0.113.7", false},
      // Text that is no address counts as private, so it is never recorded.
      {"", true},               {"localhost", true},      {"999.1.1.1", true},
      {"1.2.3", true},          {"01.2.3.4", true},       {"1.2.3.4 ", true},
      {" 1.2.3.4", true},       {"fe80::1%eth0", true},   {"1.2.3.4/32", true},
      {"203.0.113.7\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(firewall::isPrivateIP(c.ip), c.want);
  }
  // The view's length of 9 covers the NUL and the 'x'. So the whole view is judged, not the C
  // string that ends at the NUL, and the extra bytes make it a non-address.
  EXPECT_TRUE(firewall::isPrivateIP(std::string_view("8.8.8.8\0x", 9)));
  // A very long run of digits is no address either, so it also counts as private.
  EXPECT_TRUE(firewall::isPrivateIP(std::string(10000, '1')));
}

// A "from" that follows a failure phrase wins over any earlier "from". Blanks and tabs between
// "from" and the address are skipped. Only a dotted quad is taken: "via", a host name or an IPv6
// address gives the empty string. The pam case shows that rhost= is not read; only the address
// after "from" is.
TEST(FirewallParsers, ExtractIP) {
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {
      {"Failed password for root from 203.0.113.7 port 4242 ssh2", "203.0.113.7"},
      {"Invalid user admin from 198.51.100.2", "198.51.100.2"},
      {"pam_unix(sshd:auth): authentication failure; logname= uid=0 rhost=1.2.3.4 from 5.6.7.8",
       "5.6.7.8"},
      {"Failed password for invalid user x from  \t 203.0.113.8 port 1", "203.0.113.8"},
      // The failure pattern wins over an earlier plain "from".
      {"from 1.1.1.1: Failed password for root from 2.2.2.2", "2.2.2.2"},
      // Without a failure word, the first "from" and a dotted quad.
      {"Connection closed from 4.4.4.4 port 22", "4.4.4.4"},
      {"Failed password for root via 203.0.113.7 port 22", ""},
      {"Failed password for root from host.example", ""},
      {"Failed password from 2001:db8::1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(firewall::extractIP(c.message), c.want);
  }
}

// A block address must be IPv4 or IPv6 with an optional prefix length of at most 32 or 128. The
// prefix must be plain decimal, with no sign and no leading zero. Anything iptables could read as
// an option, a negation or a second argument is refused. Protocols are not checked against a list,
// since "bogus" passes. Only empty text, text holding whitespace, "!" and text starting with '-'
// are refused.
TEST(FirewallParsers, BlockAddressesAndProtocols) {
  struct Case {
    const char* text;
    bool want;
  } addrs[] = {
      {"203.0.113.9", true},    {"203.0.113.0/24", true}, {"0.0.0.0/0", true},
      {"10.0.0.1/32", true},    {"2001:db8::1", true},    {"2001:db8::/32", true},
      {"::/0", true},           {"::1/128", true},        {"::ffff:1.2.3.4", true},
      {"", false},              {"abc", false},           {"host.example", false},
      {"localhost", false},     {"10.0.0.1/33", false},   {"10.0.0.1/", false},
      {"10.0.0.1/-1", false},   {"10.0.0.1/+8", false},   {"10.0.0.1/08", false},
      {"2001:db8::/129", false}, {"1.2.3.4/24/8", false}, {"1.2.3", false},
      {"256.1.1.1", false},     {" 1.2.3.4", false},      {"1.2.3.4 ", false},
      {"-j", false},            {"!", false},             {"fe80::1%eth0", false},
      {"1.2.3.4\n-j ACCEPT", false},
  };
  for (const auto& c : addrs) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(firewall::ValidBlockAddress(c.text), c.want);
  }
  Case protos[] = {{"tcp", true},   {"udp", true},     {"icmp", true},  {"6", true},
                   {"ipv6-icmp", true}, {"bogus", true}, {"!", false},   {"-p", false},
                   {"--help", false}, {"tcp udp", false}, {"", false}, {"tcp\n", false}};
  for (const auto& c : protos) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(firewall::PlainProtocol(c.text), c.want);
  }
}

// The little-endian hex form of a dotted IPv4 address.
std::string Hex(const std::string& ip, int port) {
  unsigned a, b, c, d;
  std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X:%04X", d, c, b, a, port);
  return buf;
}

// The row has the same local address on every line, and the remote field and the state as the
// third and fourth fields. The 10000 + n field only keeps rows apart.
std::string TCPLine(int n, const std::string& remote, const std::string& state) {
  return "  " + std::to_string(n) + ": 0100007F:1F90 " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(10000 + n) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// The parser always skips the first line as a header. A table given without one loses its first
// row, as the single-row check below shows.
const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

TEST(FirewallParsers, ConnectionTable) {
  std::string text = kHeader;
  text += TCPLine(0, Hex("198.51.100.4", 443), "06");
  text += TCPLine(1, Hex("198.51.100.4", 443), "02");
  text += TCPLine(2, Hex("198.51.100.4", 443), "01");  // ESTABLISHED: not counted
  text += TCPLine(3, "00000000:0000", "06");           // no remote end
  text += "   4: 0100007F:1F90 " + Hex("198.51.100.5", 22) + "\n";  // three fields
  text += "garbage\n\n";
  text += "   5: 0100007F:1F90 " + Hex("198.51.100.6", 80) + " 6\n";  // not exactly "06"
  text += "   6: 0100007F:1F90 " + Hex("198.51.100.7", 80) + " 06";   // no line end
  auto got = firewall::parseTCPConnections(text);
  std::vector<ProcAddr> want = {{"198.51.100.4", 443}, {"198.51.100.4", 443}, {"198.51.100.7", 80}};
  EXPECT_EQ(got, want);

  // A header-only table, a line longer than the reader takes, a missing file.
  EXPECT_TRUE(firewall::parseTCPConnections(kHeader).empty());
  EXPECT_TRUE(firewall::parseTCPConnections(TCPLine(0, Hex("198.51.100.4", 443), "06")).empty());
  std::string longLine = std::string(kHeader) + "   0: " + std::string(70000, 'A') + " " +
                         Hex("198.51.100.4", 1) + " 06\n" + TCPLine(1, Hex("198.51.100.9", 2), "06");
  EXPECT_EQ(firewall::parseTCPConnections(longLine), (std::vector<ProcAddr>{{"198.51.100.9", 2}}));
  // A table that cannot be opened gives an empty list, not an error.
  EXPECT_TRUE(firewall::readTCPConnections("/nonexistent/tcp").empty());
}

// ---- whole runs ----

class DetectionTest : public ::testing::Test {
 protected:
  // AddLog always writes source_id 1, so one source row must exist before any log is added. It is
  // expected to be this first insert.
  void SetUp() override {
    auto c = db_->SQL->Acquire();
    c->Exec("INSERT INTO log_sources (name, type, path) VALUES ('auth', 'file', '/var/log/auth.log')");
  }

  // A stored log line `ago` before now.
  void AddLog(const std::string& message, std::optional<std::string> ip,
              std::chrono::seconds ago = std::chrono::seconds(60)) {
    // The timestamp is now minus ago, and the message is stored as both message and raw. An empty
    // ip stands for a log with no parsed address.
    auto c = db_->SQL->Acquire();
    c->Exec("INSERT INTO logs (source_id, timestamp, severity, hostname, service, message, raw, "
            "parsed_ip) VALUES (1, ?, 'warning', 'h', 'sshd', ?, ?, ?)",
            util::Time::NowUTC().Add(-ago), message, message, ip);
  }

  void WriteTable(const std::string& text) {
    // The file is truncated on each write, and the detector reads this path on every run, so each
    // write replaces the whole connection table.
    std::ofstream(tcpPath_, std::ios::trunc) << text;
  }

  // Each finding is flattened to IP|port|protocol|direction|count|reason and then sorted, so the
  // checks do not depend on the store's listing order.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    for (auto& s : store_.ListSuspicious({}, 1000))
      out.push_back(s.IP + "|" + std::to_string(s.Port) + "|" + s.Protocol + "|" + s.Direction +
                    "|" + std::to_string(s.EventCount) + "|" + s.Reason);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are built in declaration order. The directory and the environment variable exist
  // before Connect, the database before the settings and store, and tcpPath_ before the detector
  // that is given it. Reordering these breaks setup.
  tvtest::TempDir dir_{"torvane-detect"};
  tvtest::ScopedEnv env_{{"ADMIN_PASSWORD", "Admin123!"}};
  std::unique_ptr<database::DB> db_ = database::DB::Connect(dir_.path());
  database::SettingsStore settings_{db_->SQL};
  firewall::Store store_{db_->SQL, settings_};
  std::string tcpPath_ = dir_.Join("tcp");
  firewall::Detector detector_{store_, tcpPath_};
};

// Both passes match these lines and upsert the same address, port, protocol and direction. That is
// why one run leaves a single row with EventCount 2, and a second run raises it to 4. The reason
// text still names the 5 log lines.
TEST_F(DetectionTest, FiveFailedPasswordsAreFoundByBothPasses) {
  for (int i = 0; i < 5; ++i)
    AddLog("Failed password for root from 203.0.113.7 port 4242 ssh2", "203.0.113.7");
  detector_.DetectSuspicious();
  EXPECT_EQ(Rows(), std::vector<std::string>{
                        "203.0.113.7|22|tcp|inbound|2|5 failed auth attempts in last hour"});
  detector_.DetectSuspicious();
  auto list = store_.ListSuspicious({}, 50);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].EventCount, 4);
  EXPECT_LE(list[0].FirstSeen, list[0].LastSeen);
}

// Each line of logs finds nothing for its own reason. Four failures is below the count that five
// reaches. Private addresses are never recorded. "via" yields no address. Rows at 3700 seconds
// fall outside the one-hour window, even with six of them.
TEST_F(DetectionTest, BelowThresholdPrivateOldAndViaGiveNothing) {
  for (int i = 0; i < 4; ++i)
    AddLog("Failed password for root from 203.0.113.7 port 4242 ssh2", "203.0.113.7");
  for (int i = 0; i < 6; ++i) {
    AddLog("Failed password for root from 192.168.1.5 port 1 ssh2", "192.168.1.5");
    AddLog("Failed password for root from 10.0.0.9 port 1 ssh2", "10.0.0.9");
    AddLog("Failed password for root via 198.51.100.9 port 1 ssh2", std::nullopt);
    // Older than an hour.
    AddLog("Failed password for root from 198.51.100.10 port 1 ssh2", "198.51.100.10",
           std::chrono::seconds(3700));
  }
  detector_.DetectSuspicious();
  EXPECT_TRUE(Rows().empty());
}

// Each address here is found by only one pass, so each row's EventCount stays 1.
TEST_F(DetectionTest, EachPassOnItsOwn) {
  // Only the message pass: no parsed address stored.
  for (int i = 0; i < 5; ++i) AddLog("Invalid user admin from 198.51.100.2", std::nullopt);
  // Only the aggregate pass: "authentication failure" is not read by the message pass.
  for (int i = 0; i < 6; ++i)
    AddLog("pam_unix(sshd:auth): authentication failure; rhost=198.51.100.3", "198.51.100.3");
  // A parsed address that is no address is never recorded.
  for (int i = 0; i < 5; ++i) AddLog("Failed password for x", "not-an-ip");
  detector_.DetectSuspicious();
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "198.51.100.2|22|tcp|inbound|1|5 failed auth attempts in last hour",
                        "198.51.100.3|22|tcp|inbound|1|6 failed auth attempts in last hour"}));
}

TEST_F(DetectionTest, ConnectionThresholds) {
  std::string text = kHeader;
  int n = 0;
  for (int i = 0; i < 25; ++i) text += TCPLine(n++, Hex("198.51.100.4", 443), i % 2 ? "02" : "06");
  for (int i = 0; i < 60; ++i) text += TCPLine(n++, Hex("203.0.113.50", 1000 + i), "06");
  for (int i = 0; i < 19; ++i) text += TCPLine(n++, Hex("203.0.113.60", 80), "06");
  for (int i = 0; i < 80; ++i) text += TCPLine(n++, Hex("203.0.113.70", 80), "01");
  for (int i = 0; i < 80; ++i) text += TCPLine(n++, Hex("10.1.2.3", 80), "06");
  for (int i = 0; i < 80; ++i) text += TCPLine(n++, "00000000:0000", "06");
  text += "malformed line\n";
  WriteTable(text);
  // Only the connection pass runs here, so no log rows are read.
  detector_.detectFromConnections({});
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "198.51.100.4|443|tcp|inbound|1|25 connections to port 443",
                        "203.0.113.50|0|tcp|inbound|1|60 total inbound connections"}));
}

// One address gets a finding for each port over the per-port count. It also gets one total finding
// for 30 + 25 = 55 connections, kept apart from the others by port 0.
TEST_F(DetectionTest, PortAndTotalFindingsOfOneAddress) {
  std::string text = kHeader;
  for (int i = 0; i < 30; ++i) text += TCPLine(i, Hex("198.51.100.4", 22), "06");
  for (int i = 0; i < 25; ++i) text += TCPLine(100 + i, Hex("198.51.100.4", 80), "02");
  WriteTable(text);
  detector_.DetectSuspicious();
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "198.51.100.4|0|tcp|inbound|1|55 total inbound connections",
                        "198.51.100.4|22|tcp|inbound|1|30 connections to port 22",
                        "198.51.100.4|80|tcp|inbound|1|25 connections to port 80"}));
}

// Sixty rows are upserted, each seen one second later than the last. The listing is newest first
// and stops at 50. A limit of 0 also gives 50 rows.
TEST_F(DetectionTest, SuspiciousStoreOperations) {
  auto now = util::Time::NowUTC();
  for (int i = 0; i < 60; ++i)
    store_.UpsertSuspicious({}, "198.51.100." + std::to_string(i), 22, "tcp", "inbound", "r",
                            now.Add(std::chrono::seconds(i)));
  auto list = store_.ListSuspicious({}, 50);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().IP, "198.51.100.59");  // most recently seen first
  EXPECT_EQ(store_.ListSuspicious({}, 0).size(), 50u);
  EXPECT_EQ(store_.ListSuspicious({}, 3).size(), 3u);

  // Upserting the same address, port, protocol and direction again raises EventCount to 2 and
  // replaces the reason. It moves LastSeen and keeps FirstSeen. The latest LastSeen also puts this
  // row first in a listing of one.
  store_.UpsertSuspicious({}, "198.51.100.0", 22, "tcp", "inbound", "again",
                          now.Add(std::chrono::hours(1)));
  auto row = store_.GetSuspicious({}, store_.ListSuspicious({}, 1)[0].ID);
  EXPECT_EQ(row.IP, "198.51.100.0");
  EXPECT_EQ(row.EventCount, 2);
  EXPECT_EQ(row.Reason, "again");
  EXPECT_EQ(row.FirstSeen, now);
  EXPECT_EQ(row.LastSeen, now.Add(std::chrono::hours(1)));

  // An unknown ID throws NoRowError rather than returning an empty row.
  try {
    store_.GetSuspicious({}, 999999);
    ADD_FAILURE() << "no error";
  } catch (const firewall::NoRowError& e) {
    EXPECT_STREQ(e.what(), "sql: no rows in result set");
  }
}

}  // namespace
