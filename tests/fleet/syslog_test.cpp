// Syslog forwarding: the target URL, the RFC 5424 form, and the forwarder
// against a receiver on loopback (framing, order, overflow, reconnect).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fleet/syslog.hpp"
#include "support/server_harness.hpp"
#include "fleet/syslog_sink.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SyslogTarget, ParsesAndRefuses) {
  struct Case {
    const char* url;
    bool ok;
    bool tcp = false;
    const char* host = "";
    int port = 0;
  } cases[] = {
      {"tcp://logs.example:6514", true, true, "logs.example", 6514},
      {"udp://10.0.0.5:514", true, false, "10.0.0.5", 514},
      {"tcp://[::1]:514", true, true, "::1", 514},
      {"tcp://logs.example:514/", true, true, "logs.example", 514},
      {"logs.example:514", false},
      {"http://logs.example:514", false},
      {"tcp://logs.example", false},
      {"tcp://:514", false},
      {"tcp://logs.example:0", false},
      {"tcp://logs.example:65536", false},
      {"tcp://logs.example:51x", false},
      {"tcp://::1:514", false},
      {"tcp://[::1:514", false},
      {"tcp://user@logs.example:514", false},
      {"tcp://logs example:514", false},
      {"tcp://logs.example/path:514", false},
  };
  for (const auto& c : cases) {
    std::string why;
    auto t = fleet::ParseSyslogTarget(c.url, &why);
    // ASSERT stops at the first mismatch and prints the URL together with the parser's reason.
    ASSERT_EQ(t.has_value(), c.ok) << c.url << " " << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(t->tcp, c.tcp) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
}

// Names map to syslog numbers from 0 (emerg) to 7 (debug). Matching is case-sensitive, so "ERROR"
// and the empty string both fall back to 6, info.
TEST(SyslogFormat, SeverityMapping) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"critical", 2}, {"error", 3}, {"warning", 4}, {"info", 6},   {"debug", 7},
               {"notice", 5},   {"",  6},     {"ERROR", 6},   {"emerg", 0},  {"alert", 1}};
  for (const auto& c : cases) EXPECT_EQ(fleet::SyslogSeverity(c.in), c.want) << c.in;
}

TEST(SyslogFormat, RFC5424Messages) {
  // 1700000000 seconds renders as 2023-11-14T22:13:20Z, and the .123456789 nanoseconds appear cut
  // to six digits.
  auto at = util::Time::FromUTC(util::SysNanos(std::chrono::nanoseconds(1700000000123456789LL)));
  struct Case {
    fleet::SyslogLine line;
    const char* host;
    const char* want;
  } cases[] = {
      {{at, "sshd", "error", "Failed password for root from 10.0.0.9"}, "web1",
       "<11>1 2023-11-14T22:13:20.123456Z web1 sshd - - - Failed password for root from 10.0.0.9"},
      {{at, "", "info", "no service"}, "web1", "<14>1 2023-11-14T22:13:20.123456Z web1 - - - - no service"},
      {{at, "my app\x01", "critical", "x"}, "", "<10>1 2023-11-14T22:13:20.123456Z - my_app_ - - - x"},
      {{at, std::string(60, 'a'), "debug", "multi\nline \xC3\xA9"}, "h",
       "<15>1 2023-11-14T22:13:20.123456Z h aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa - - - "
       "multi\nline \xC3\xA9"},
  };
  // The priority is facility*8+severity: facility 1 gives <11> with error (3), <14> with info (6),
  // <10> with critical (2) and <15> with debug (7). An empty app name or host becomes "-", and
  // blanks and control bytes in the app name become '_'. Long app names are shortened, while
  // newlines and UTF-8 in the message pass unchanged. In the last check, facility 16 with warning
  // (4) gives 132, and the fourth argument keeps only the first 4 bytes of the message.
  for (const auto& c : cases) EXPECT_EQ(fleet::FormatRFC5424(c.line, c.host, 1), c.want);
  // Facility local0 (16) and the message bound.
  EXPECT_EQ(fleet::FormatRFC5424({at, "a", "warning", "0123456789"}, "h", 16, 4),
            "<132>1 2023-11-14T22:13:20.123456Z h a - - - 0123");
}

// Backoff stays between 10 and 50 ms so that reconnect attempts repeat many times within the
// tests' waits.
fleet::SyslogOptions options(int port) {
  fleet::SyslogOptions o;
  o.target = {true, "127.0.0.1", port};
  o.hostname = "testhost";
  o.minBackoff = 10ms;
  o.maxBackoff = 50ms;
  return o;
}

fleet::SyslogLine line(std::string msg, std::string sev = "info") {
  return {util::Time::NowUTC(), "app", std::move(sev), std::move(msg)};
}

// Polls every 5 ms and tries f once more after the deadline, so a condition that turns true right
// at the end still counts.
bool waitUntil(const std::function<bool()>& f, std::chrono::milliseconds t = 5s) {
  auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Every seventh of the 2000 lines holds a newline, which must stay inside its frame rather than
// split it; frames must arrive in enqueue order. The forwarded counter is polled rather than read
// once.
TEST(SyslogForwarder, SendsFramedMessagesInOrder) {
  tvtest::SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  fleet::Counters counters;
  fleet::SyslogForwarder fw(options(sink.port()), counters);
  for (int i = 0; i < 2000; ++i) fw.Enqueue(line("line " + std::to_string(i) + (i % 7 ? "" : " with\nbreak")));
  ASSERT_TRUE(sink.WaitFor(2000)) << sink.Count();
  auto msgs = sink.Messages();
  EXPECT_FALSE(sink.FramingError());
  for (int i = 0; i < 2000; ++i) {
    std::string want = " testhost app - - - line " + std::to_string(i) + (i % 7 ? "" : " with\nbreak");
    // find instead of equality, because each message begins with a priority and a timestamp that
    // vary.
    ASSERT_NE(msgs[i].find(want), std::string::npos) << i << ": " << msgs[i];
    EXPECT_EQ(msgs[i].substr(0, 6), "<14>1 ");
  }
  EXPECT_TRUE(waitUntil([&] { return counters.syslogForwarded.load() == 2000; }));
  EXPECT_EQ(counters.syslogDropped.load(), 0u);
  EXPECT_EQ(fw.Pending(), 0u);
}

// With no listener on the port, lines wait in the queue. With a cap of 3, the five enqueued lines
// lose n0 and n1, so the sink later gets n2, n3 and n4 in that order.
TEST(SyslogForwarder, OverflowDropsTheOldestAndTheRestArrivesWhenTheServerComes) {
  int port = tvtest::FreePort();
  fleet::Counters counters;
  auto o = options(port);
  o.maxQueue = 3;
  fleet::SyslogForwarder fw(o, counters);
  for (int i = 0; i < 5; ++i) fw.Enqueue(line("n" + std::to_string(i)));
  EXPECT_EQ(counters.syslogDropped.load(), 2u);
  EXPECT_EQ(fw.Pending(), 3u);
  tvtest::SyslogSink sink(port);
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(sink.WaitFor(3));
  auto msgs = sink.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(msgs[i].ends_with(" - - - n" + std::to_string(i + 2))) << msgs[i];
}

// The first sink is destroyed at the end of the block while the forwarder is connected to it. The
// ten later lines must outlast the outage and reach a second sink bound to the same port, which
// SO_REUSEADDR in the sink allows.
TEST(SyslogForwarder, ReconnectsAfterTheServerRestarts) {
  int port = 0;
  fleet::Counters counters;
  std::unique_ptr<fleet::SyslogForwarder> fw;
  {
    tvtest::SyslogSink first;
    ASSERT_TRUE(first.ok());
    port = first.port();
    fw = std::make_unique<fleet::SyslogForwarder>(options(port), counters);
    fw->Enqueue(line("before"));
    ASSERT_TRUE(first.WaitFor(1));
  }
  // The server is gone: these wait in the queue.
  for (int i = 0; i < 10; ++i) fw->Enqueue(line("while away " + std::to_string(i)));
  std::this_thread::sleep_for(100ms);
  tvtest::SyslogSink second(port);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.WaitFor(10)) << second.Count();
  auto msgs = second.Messages();
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(msgs[i].ends_with("while away " + std::to_string(i))) << msgs[i];
}

// A UDP socket bound to a kernel-chosen loopback port receives the datagram. The 5 s SO_RCVTIMEO
// keeps recv from blocking forever if nothing arrives.
TEST(SyslogForwarder, UdpDatagrams) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  fleet::Counters counters;
  auto o = options(ntohs(a.sin_port));
  o.target.tcp = false;
  fleet::SyslogForwarder fw(o, counters);
  fw.Enqueue(line("over udp", "warning"));
  char buf[2048];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  // Facility 1 with warning (4) gives 12, and the datagram starts directly with the priority, with
  // no octet-count prefix.
  EXPECT_EQ(got.substr(0, 6), "<12>1 ");
  EXPECT_TRUE(got.ends_with(" testhost app - - - over udp")) << got;
}

}  // namespace
