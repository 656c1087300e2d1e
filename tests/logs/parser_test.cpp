// Line parsing: one table of lines per source type with every field the
// parser fills.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logs/parser.hpp"

namespace {

using logs::ParseLine;

// 2025-06-15T12:00:00Z, shown in UTC (the local calendar year is 2025).
util::Time At(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  // The civil fields are built with offset 0, so every expected time in the table is in UTC.
  return util::FromCivil(util::Civil{y, mo, d, h, mi, s, 0}, 0);
}

// This is the default now for the cases. It decides the year of syslog month-day dates and is the
// expected time whenever a line yields none.
const util::Time kNow = At(2025, 6, 15);

struct Case {
  const char* name;
  const char* type;
  std::string line;
  const char* time;  // RFC 3339 of the expected time, nullptr = now
  const char* severity;
  const char* host;
  const char* service;
  std::string message;
  // An empty optional means the parser must leave that field unset.
  std::optional<std::string> ip;
  std::optional<std::string> user;
  std::optional<int64_t> status;
  // Only the leap-day case overrides this, moving now before that day in the year.
  util::Time now = kNow;
};

const std::string kAccepted =
    "Jan 15 10:30:45 web01 sshd[812]: Accepted publickey for deploy from 203.0.113.7 port 22 ssh2";
const std::string kFailed =
    "Jan 15 10:30:45 web01 sshd[812]: Failed password for invalid user admin from 203.0.113.9 "
    "port 22 ssh2";
// The same failure without a syslog prefix. The time falls back to now, and the auth type rewrites
// the message into its own shorter form, while kFailed keeps its own words.
const std::string kFailedBare =
    "Failed password for invalid user admin from 203.0.113.9 port 22 ssh2";
// Used with both the exact type and a wrong-case type. Service and user come only with the exact
// type, but IP and status are found either way.
const std::string kAccess404 =
    R"(203.0.113.5 - frank [10/Oct/2000:13:55:36 -0700] "GET /index.html HTTP/1.0" 404 2326)";

// A syslog month-day later than now goes to the previous year, and February 29 in a common year
// rolls to March 1. An ISO offset without a colon, or a space-form time carrying a zone, is not
// read and the whole line stays as the message. In the status scan the first three-digit number
// decides, so 099 or 600 ahead of 200 or 404 gives none. Severity keywords match inside words and
// the first rule wins.
const Case kCases[] = {
    {"empty", "syslog", "", nullptr, "info", "", "", "", {}, {}, {}},
    {"blank", "auth", "   \t ", nullptr, "info", "", "", "   \t ", {}, {}, {}},
    {"unrecognised keeps untrimmed", "custom", "hello world   ", nullptr, "info", "", "",
     "hello world   ", {}, {}, {}},
    {"auth accepted", "auth", kAccepted, "2025-01-15T10:30:45Z", "info", "web01", "sshd",
     "Accepted publickey for deploy from 203.0.113.7 port 22 ssh2", "203.0.113.7", "deploy", {}},
    {"auth failed keeps own words", "auth", kFailed, "2025-01-15T10:30:45Z", "warning", "web01",
     "sshd", "Failed password for invalid user admin from 203.0.113.9 port 22 ssh2", "203.0.113.9",
     "admin", {}},
    {"auth failed without prefix", "auth", kFailedBare, nullptr, "warning", "", "",
     "Failed login attempt for admin from 203.0.113.9", "203.0.113.9", "admin", {}},
    {"type is exact", "Auth", kFailedBare, nullptr, "info", "", "", kFailedBare, "203.0.113.9", {},
     {}},
    {"later date is last year", "syslog", "Dec 31 23:00:00 h1 cron[1]: tick",
     "2024-12-31T23:00:00Z", "info", "h1", "cron", "tick", {}, {}, {}},
    {"one-digit day padded", "syslog", "Jan  5 01:02:03 h1 app: x", "2025-01-05T01:02:03Z",
     "info", "h1", "app", "x", {}, {}, {}},
    {"month in capitals", "syslog", "JAN 05 01:02:03 h1 app: x", "2025-01-05T01:02:03Z", "info",
     "h1", "app", "x", {}, {}, {}},
    {"february 29 in a common year", "syslog", "Feb 29 10:00:00 h1 app: x",
     "2025-03-01T10:00:00Z", "info", "h1", "app", "x", {}, {}, {}},
    {"february 29 ahead of now goes to the leap year", "syslog", "Feb 29 10:00:00 h1 app: x",
     "2024-02-29T10:00:00Z", "info", "h1", "app", "x", {}, {}, {}, At(2025, 2, 1)},
    {"february 30 does not read", "syslog", "Feb 30 10:00:00 h1 app: x", nullptr, "info", "h1",
     "app", "x", {}, {}, {}},
    {"not a month", "syslog", "Foo 15 10:30:45 web01 app: hi", nullptr, "info", "web01", "app",
     "hi", {}, {}, {}},
    {"iso with colon offset", "syslog", "2025-03-01T10:00:00+01:00 host prog: msg",
     "2025-03-01T09:00:00Z", "info", "", "", "host prog: msg", {}, {}, {}},
    {"iso offset without colon is left", "syslog", "2025-03-01T10:00:00+0100 host prog: msg",
     nullptr, "info", "", "", "2025-03-01T10:00:00+0100 host prog: msg", {}, {}, {}},
    {"iso space form with fraction", "custom", "2025-03-01 10:00:00.5 rest here",
     "2025-03-01T10:00:00.5Z", "info", "", "", "rest here", {}, {}, {}},
    {"iso Z", "custom", "2025-03-01T10:00:00Z rest", "2025-03-01T10:00:00Z", "info", "", "",
     "rest", {}, {}, {}},
    {"iso space form with zone is left", "custom", "2025-03-01 10:00:00Z rest", nullptr, "info",
     "", "", "2025-03-01 10:00:00Z rest", {}, {}, {}},
    {"access 404", "nginx_access", kAccess404, nullptr, "warning", "", "http", kAccess404,
     "203.0.113.5", "frank", 404},
    {"access 503", "apache_access",
     R"(10.1.1.1 - - [10/Oct/2000:13:55:36 -0700] "POST /api HTTP/1.1" 503 12)", nullptr, "error",
     "", "http", R"(10.1.1.1 - - [10/Oct/2000:13:55:36 -0700] "POST /api HTTP/1.1" 503 12)",
     "10.1.1.1", {}, 503},
    {"access 200", "nginx_access",
     R"(10.1.1.1 - - [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 12)", nullptr, "info", "",
     "http", R"(10.1.1.1 - - [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 12)", "10.1.1.1",
     {}, 200},
    {"access 500 with debug", "nginx_access",
     R"(10.1.1.1 - - [x] "GET /debug/x HTTP/1.1" 500 12)", nullptr, "debug", "", "http",
     R"(10.1.1.1 - - [x] "GET /debug/x HTTP/1.1" 500 12)", "10.1.1.1", {}, 500},
    {"access with alert inside a word", "nginx_access",
     R"(10.1.1.1 - - [x] "GET /alerts HTTP/1.1" 200 12)", nullptr, "critical", "", "http",
     R"(10.1.1.1 - - [x] "GET /alerts HTTP/1.1" 200 12)", "10.1.1.1", {}, 200},
    {"type differs in case", "NGINX_ACCESS", kAccess404, nullptr, "info", "", "", kAccess404,
     "203.0.113.5", {}, 404},
    {"status 250", "custom", "job took 250 ms", nullptr, "info", "", "", "job took 250 ms", {}, {},
     250},
    {"status 099 first", "custom", "code 099 then 200 ok", nullptr, "info", "", "",
     "code 099 then 200 ok", {}, {}, {}},
    {"status 600 first", "custom", "got 600 and 404 here", nullptr, "info", "", "",
     "got 600 and 404 here", {}, {}, {}},
    {"web error notice", "nginx_error", "2025/01/01 10:00:00 [notice] 12#0: started", nullptr,
     "error", "", "", "2025/01/01 10:00:00 [notice] 12#0: started", {}, {}, {}},
    {"web error crit", "apache_error", "[Mon Jan 01 10:00:00 2025] [crit] boom", nullptr,
     "critical", "", "", "[Mon Jan 01 10:00:00 2025] [crit] boom", {}, {}, {}},
    {"web error warn", "nginx_error", "2025/01/01 10:00:00 [warn] 12#0: slow", nullptr, "warning",
     "", "", "2025/01/01 10:00:00 [warn] 12#0: slow", {}, {}, {}},
    {"app error", "php", "PHP Fatal error: oops", nullptr, "error", "", "", "PHP Fatal error: oops",
     {}, {}, {}},
    {"app warning", "mysql", "[Warning] slow query", nullptr, "warning", "", "",
     "[Warning] slow query", {}, {}, {}},
    {"app fatal", "postgresql", "FATAL: role missing", nullptr, "critical", "", "",
     "FATAL: role missing", {}, {}, {}},
    {"app plain", "mysql", "[Note] ready for connections", nullptr, "info", "", "",
     "[Note] ready for connections", {}, {}, {}},
    {"journal space-separated time", "journalctl", "2025-01-15 10:30:45 host1 kernel: eth0 up",
     "2025-01-15T10:30:45Z", "info", "host1", "", "kernel: eth0 up", {}, {}, {}},
    {"journal short-iso without colon", "journalctl",
     "2025-01-15T10:30:45+0100 host1 kernel: eth0 up", nullptr, "info", "", "",
     "2025-01-15T10:30:45+0100 host1 kernel: eth0 up", {}, {}, {}},
    {"journal short-iso with colon", "journalctl",
     "2025-01-15T10:30:45+01:00 host1 kernel: eth0 up", "2025-01-15T09:30:45Z", "info", "", "",
     "host1 kernel: eth0 up", {}, {}, {}},
    {"journal syslog form", "journalctl", "Jan 15 10:30:45 host1 systemd[1]: Started x.",
     "2025-01-15T10:30:45Z", "info", "host1", "systemd", "Started x.", {}, {}, {}},
    {"raw untrimmed", "syslog", "  Jan 15 10:30:45 web01 app: hi  ", "2025-01-15T10:30:45Z",
     "info", "web01", "app", "hi", {}, {}, {}},
    {"invalid utf-8", "syslog", "Jan 15 10:30:45 web01 app: bad \xff\xfe bytes",
     "2025-01-15T10:30:45Z", "info", "web01", "app", "bad \xff\xfe bytes", {}, {}, {}},
    {"emerg", "custom", "kernel: EMERGENCY shutdown", nullptr, "critical", "", "",
     "kernel: EMERGENCY shutdown", {}, {}, {}},
    {"err with blank", "custom", "some err here", nullptr, "error", "", "", "some err here", {}, {},
     {}},
    {"first rule wins", "custom", "warn and debug", nullptr, "warning", "", "", "warn and debug",
     {}, {}, {}},
    {"dotted capital I", "custom", "CR\xC4\xB0TICAL thing", nullptr, "critical", "", "",
     "CR\xC4\xB0TICAL thing", {}, {}, {}},
    {"ipv4 found", "custom", "peer 10.0.0.1 closed", nullptr, "info", "", "",
     "peer 10.0.0.1 closed", "10.0.0.1", {}, {}},
};

TEST(ParseLine, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto e = ParseLine(c.type, c.line, c.now);
    // Raw must equal the input byte for byte, even where Message is trimmed or rewritten.
    EXPECT_EQ(e.Raw, c.line);
    // A null time means the expected time is the now passed to ParseLine.
    std::string wantTime = c.time ? c.time : util::FormatRFC3339Nano(c.now);
    EXPECT_EQ(util::FormatRFC3339Nano(e.Timestamp), wantTime);
    // Every case, including the +01:00 rows, expects the timestamp converted to offset 0.
    EXPECT_EQ(e.Timestamp.offset, 0);
    EXPECT_EQ(e.Severity, c.severity);
    EXPECT_EQ(e.Hostname, c.host);
    EXPECT_EQ(e.Service, c.service);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.ParsedIP, c.ip);
    EXPECT_EQ(e.ParsedUser, c.user);
    EXPECT_EQ(e.ParsedStatus, c.status);
    // The parser leaves the row id and the source fields at their zero values.
    EXPECT_EQ(e.ID, 0);
    EXPECT_EQ(e.SourceID, 0);
    EXPECT_TRUE(e.SourceName.empty());
  }
}

TEST(ParseLine, HostileLinesFinish) {
  // Long lines, many fields, NUL bytes, lines built to make a backtracking
  // engine slow: each parses and keeps its raw text.
  std::string longLine(5 << 20, 'a');
  std::string fields;
  for (int i = 0; i < 10000; ++i) fields += "f" + std::to_string(i) + " ";
  std::string quotes = "1.1.1.1 - - ";
  // 20000 quote-and-GET openings that are never closed, placed after an access-log prefix.
  for (int i = 0; i < 20000; ++i) quotes += "\"GET ";
  // The length of 26 keeps the NUL and the byte after it, and the syslog message must keep both
  // sides.
  std::string nul("Jan 15 10:30:45 h app: a\0b", 26);
  for (const auto& line : {longLine, fields, quotes, nul}) {
    for (const char* type : {"syslog", "nginx_access", "auth", "journalctl", "php"}) {
      auto e = ParseLine(type, line, kNow);
      EXPECT_EQ(e.Raw, line);
    }
  }
  auto e = ParseLine("syslog", nul, kNow);
  EXPECT_EQ(e.Message, std::string("a\0b", 3));
}

TEST(ParseLine, ReadISOTimeForms) {
  EXPECT_TRUE(logs::ReadISOTime("2025-01-02T03:04:05Z", 'T', true));
  // A 12-digit fraction and a half-hour negative offset are both accepted.
  EXPECT_TRUE(logs::ReadISOTime("2025-01-02T03:04:05.123456789123-02:30", 'T', true));
  // With the third argument true a zone is required, so a time without one is rejected.
  EXPECT_FALSE(logs::ReadISOTime("2025-01-02T03:04:05", 'T', true));
  // Day 30 of February and hour 24 are rejected, not rolled over.
  EXPECT_FALSE(logs::ReadISOTime("2025-02-30 03:04:05", ' ', false));
  EXPECT_FALSE(logs::ReadISOTime("2025-01-02 24:00:00", ' ', false));
  // 03:04:05 at -02:30 plus 2:30 gives 05:34:05 UTC.
  auto t = logs::ReadISOTime("2025-01-02T03:04:05-02:30", 'T', true);
  ASSERT_TRUE(t);
  EXPECT_EQ(util::FormatRFC3339(*t), "2025-01-02T05:34:05Z");
}

TEST(ParseLine, TrimSpace) {
  // ASCII spaces, tabs, CR and LF are removed from both ends, while the inner space stays.
  EXPECT_EQ(logs::TrimSpace(" \t a b \r\n"), "a b");
  // TrimSpace treats these multi-byte sequences as space at either end, and a string made of only
  // one of them trims to empty.
  EXPECT_EQ(logs::TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(logs::TrimSpace("\xE2\x80\x82"), "");
  // A lone byte that forms no valid sequence is kept, not treated as space.
  EXPECT_EQ(logs::TrimSpace("\xff"), "\xff");
}

}  // namespace
