// Black-box tests of the front door against hostile heads and targets: a
// head of millions of tiny fields, too many fields, escaped line ends in a
// redirected path, deeply nested JSON; and the start line with PORT=0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
using tvtest::HttpResponse;
using tvtest::ServerProcess;

// Resident memory of a process in KiB, -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool Alive(const ServerProcess& srv) {
  HttpResponse h = srv.Get("/api/health");
  return h.status == 200 && h.body == R"({"status":"ok","service":"torvane-monitor"})";
}

TEST(FrontDoorLimits, HeadOfMillionsOfTinyFieldsIsRefusedWithoutGrowingMemory) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  ASSERT_TRUE(Alive(srv));
  // The baseline is taken after the server has already answered once, so the later difference
  // reflects what the hostile head leaves behind.
  const long before = ResidentKiB(srv.pid());
  ASSERT_GT(before, 0);

  // The head holds 2,500,000 empty fields named "a", four bytes each, about 10,000,000 bytes in
  // all; reserving the full size first avoids repeated reallocation while it is built.
  std::string bomb = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
  bomb.reserve(bomb.size() + 2500000 * 4 + 2);
  for (int i = 0; i < 2500000; ++i) bomb += "a:\r\n";
  bomb += "\r\n";
  // The same head is sent twice, and SCOPED_TRACE marks which round failed, so the refusal must
  // also hold for a second request.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HttpResponse r = tvtest::RawExchange(srv.port(), bomb, /*halfClose=*/true, {.timeout = 20s});
    EXPECT_EQ(r.status, 431) << r.statusLine;
    EXPECT_EQ(r.body, R"({"error":"request header fields too large"})");
  }
  const long after = ResidentKiB(srv.pid());
  // Growth across both rounds must stay under 20 * 1024 KiB, that is 20 MiB, about twice the size
  // of one head.
  EXPECT_LT(after - before, 20 * 1024) << "resident " << before << " KiB before, " << after
                                        << " KiB after";
  // The server must still answer health requests after both refusals.
  EXPECT_TRUE(Alive(srv));
  EXPECT_EQ(srv.Stop(), 0);
}

// The real server with its own limits: clients holding half-sent heads do
// not keep the administrator from signing in. (Their dropping after the read
// limit is tested in process with short limits.)
TEST(FrontDoorLimits, HalfSentHeadsDoNotStopSignIn) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  std::vector<int> slow;
  // Each of the 500 connections stops in the middle of a field name, so the server holds an
  // unfinished head on every one of them.
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    const std::string half = "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Le";
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  }
  // Sign-in must succeed while all 500 sockets are still open; they are closed only after the
  // checks.
  EXPECT_FALSE(srv.Login().empty());
  EXPECT_TRUE(Alive(srv));
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(FrontDoorLimits, FieldCountAndHeadSize) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  struct Case {
    const char* name;
    int fields;          // besides Host and Connection
    size_t valueBytes;   // per field
    int status;
  };
  // With the client's Host and Connection fields, 98 own fields make 100 and are accepted, while
  // 99 make 101 and are refused. On size, 15 << 10 = 15,360 bytes in one field passes and 17 << 10
  // = 17,408 fails. Ten fields of 1,700 bytes each, 17,000 bytes of values, also fail, so the size
  // limit counts the whole head, not a single field.
  const Case cases[] = {
      {"90 fields", 90, 10, 200},
      {"98 fields", 98, 10, 200},  // 100 with the client's two
      {"99 fields", 99, 10, 431},
      {"2000 fields", 2000, 1, 431},
      {"one field of 15 KiB", 1, 15 << 10, 200},
      {"one field of 17 KiB", 1, 17 << 10, 431},
      {"ten fields of 1.7 KiB", 10, 1700, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvtest::Headers h;
    // Names X-F0, X-F1 and so on are all distinct, so the count is not reduced by merging repeated
    // names.
    for (int i = 0; i < c.fields; ++i)
      h.emplace_back("X-F" + std::to_string(i), std::string(c.valueBytes, 'v'));
    HttpResponse r = srv.Get("/api/health", h);
    EXPECT_EQ(r.status, c.status) << r.statusLine;
    // Only refusals have a fixed body to compare.
    if (c.status == 431) {
      EXPECT_EQ(r.body, R"({"error":"request header fields too large"})");
    }
  }
  EXPECT_TRUE(Alive(srv));
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(FrontDoorLimits, RedirectKeepsEscapedLineEndsOutOfTheHeaders) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  // A target ending in a slash is redirected to the same path without it: 307 for PUT, which keeps
  // the method and body, and 301 for GET. The percent escapes for CR, LF and NUL must reach
  // Location still escaped and must not be decoded into real line ends.
  const Case cases[] = {
      {"PUT", "/api/settings/foo%0d%0aX-Injected:%20yes/", 307,
       "/api/settings/foo%0d%0aX-Injected:%20yes"},
      {"PUT", "/api/settings/foo%0AX-Injected:%20yes/", 307, "/api/settings/foo%0AX-Injected:%20yes"},
      {"PUT", "/api/settings/foo%00X-Injected:%20yes/", 307, "/api/settings/foo%00X-Injected:%20yes"},
      {"GET", "/api/settings/", 301, "/api/settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = tvtest::Request(srv.port(), c.method, c.target, "{}");
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.Header("Location"), c.location) << r.raw;
    EXPECT_FALSE(r.HasHeader("X-Injected")) << r.raw;
    // Beyond the parsed header check, the raw head is scanned for a line starting with X-Injected,
    // which catches a split line even if the client's parser hides it; when no blank line is
    // found, find gives npos and substr takes the whole response.
    const size_t head = r.raw.find("\r\n\r\n");
    EXPECT_EQ(r.raw.substr(0, head).find("\nX-Injected"), std::string::npos) << r.raw;
  }
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(FrontDoorLimits, DeeplyNestedJsonIsAnInvalidBody) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  // The first body is 500,000 opening brackets. The second is a login object whose password is
  // nested 200 arrays deep. Both must get 400, and the server must stay up.
  for (const std::string& body :
       {std::string(500000, '['), R"({"username":"admin","password":)" +
                                      std::string(200, '[') + std::string(200, ']') + "}"}) {
    HttpResponse r = tvtest::Request(srv.port(), "POST", "/api/login", body,
                                     {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << r.statusLine;
    EXPECT_EQ(r.body, R"({"error":"invalid request body"})");
  }
  EXPECT_TRUE(Alive(srv));
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(FrontDoorLimits, PortZeroLogsTheBoundPort) {
  // PORT=0 leaves the choice of port to the system, so the test must read the real port from
  // stderr.
  ServerProcess srv({{"PORT", "0"}});
  ASSERT_TRUE(srv.Spawn());
  ASSERT_TRUE(srv.WaitForStderr("Torvane Monitor starting on http://", 10s)) << srv.Stderr();
  std::smatch m;
  const std::string err = srv.Stderr();
  // The capture takes the digits after the loopback address, and the required newline keeps a
  // partly written line from matching.
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(starting on http://127\.0\.0\.1:(\d+)\n)")))
      << err;
  const int port = std::stoi(m[1]);
  // The logged port must be a real port that answers requests, not the 0 that was asked for.
  EXPECT_NE(port, 0);
  HttpResponse r = tvtest::Request(port, "GET", "/api/health");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
