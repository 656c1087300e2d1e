// Black-box checks of the metrics routes: history, top applications, the
// live metrics stream and the rows the sampler stores. One server is shared
// by the MetricsRoutes tests (started once for the suite, so its first
// second can be observed); pausing and resuming runs on a server of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/token.hpp"
#include "support/db_probe.hpp"
#include "support/server_harness.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OJson = nlohmann::ordered_json;
using tvtest::Bearer;
using tvtest::DbProbe;
using tvtest::HttpResponse;
using tvtest::RawWsClient;
using tvtest::ServerProcess;
using tvtest::WsClient;

// Tokens signed with this pass the server's bearer check; Token() takes another secret to build
// well-formed tokens the server must refuse.
constexpr const char* kSecret = "test-secret";  // the harness's JWT_SECRET
// Compared verbatim with the Content-Type header, so the charset part and its spacing must match
// exactly.
constexpr const char* kJsonType = "application/json; charset=utf-8";
// Path of the live stream; targets append ?token= for the query form, or use it bare when the
// token travels in an Authorization header.
constexpr const char* kStream = "/api/metrics/ws";

// Every snapshot key in the order the server writes it; IsSnapshot requires exactly this order,
// leaving out only temperature when a snapshot omits it.
const std::vector<std::string> kSnapshotKeys = {
    "timestamp",        "cpu_percent",      "memory_used",     "memory_total",
    "swap_used",        "swap_total",       "disk_used",       "disk_total",
    "disk_read_bytes",  "disk_write_bytes", "disk_read_rate",  "disk_write_rate",
    "network_rx_bytes", "network_tx_bytes", "network_rx_rate", "network_tx_rate",
    "load_1",           "load_5",           "load_15",         "temperature",
    "uptime_seconds",   "processes_count"};
// Keys IsSnapshot requires to be unsigned JSON integers; the byte counters among them also feed
// ExpectRatesMatchCounters.
const std::vector<std::string> kCounterKeys = {
    "memory_used",      "memory_total",     "swap_used",       "swap_total",
    "disk_used",        "disk_total",       "disk_read_bytes", "disk_write_bytes",
    "network_rx_bytes", "network_tx_bytes", "uptime_seconds"};
// Exact key order expected for each entry of the applications list.
const std::vector<std::string> kAppKeys = {"name",
                                           "cpu_percent",
                                           "memory_bytes",
                                           "disk_read_rate",
                                           "disk_write_rate",
                                           "network_rx_rate",
                                           "network_tx_rate",
                                           "process_count"};

// Whole seconds, optionally followed by a fraction of one to nine digits whose last digit is not
// zero, so trailing zeros are rejected: .5 matches, .50 does not.
const std::regex kJsonTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z$)");
// Used for updated_at of the applications answer, which carries no fraction.
const std::regex kWholeSecondTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$)");
// Form of recorded_at in the database: a space instead of T and +00:00 instead of Z, with the same
// fraction rule as kJsonTime.
const std::regex kStoredTime(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?\+00:00$)");

// Builds a token for user id 1 named admin; a negative lifetime such as -60s gives one that is
// already expired.
std::string Token(std::chrono::seconds lifetime = 24h, const std::string& secret = kSecret) {
  return auth::GenerateToken(1, "admin", secret, lifetime);
}

// Parses without throwing: the false argument turns invalid text into a discarded value, so later
// checks such as is_object or key comparisons fail the test instead of aborting it with an
// exception.
OJson Parse(const std::string& text) { return OJson::parse(text, nullptr, false); }

// Ordered JSON keeps insertion order, so this returns keys exactly as the server serialised them,
// which lets tests check key order; anything that is not an object yields an empty list.
std::vector<std::string> Keys(const OJson& j) {
  std::vector<std::string> keys;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Seconds since 1970 of an RFC 3339 UTC time written by the server.
double Seconds(const std::string& text) {
  std::tm tm{};
  // %*c skips the single separator character, T in the JSON form or a space in the stored form, so
  // both parse; fewer than six fields give NaN, which then fails every comparison it meets.
  if (std::sscanf(text.c_str(), "%d-%d-%d%*c%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
    return NAN;
  // struct tm counts years from 1900 and months from zero; timegm then reads the fields as UTC,
  // whatever the local time zone of the test machine.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  double s = static_cast<double>(timegm(&tm));
  // Index 19 is just past the seconds; each following digit is added as tenths, hundredths and so
  // on, stopping at Z or +. Example: a time ending :05.25Z gets 0.2 + 0.05 added to the whole
  // seconds.
  if (text.size() > 19 && text[19] == '.') {
    double scale = 0.1;
    for (size_t i = 20; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      s += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  return s;
}

// Wall-clock seconds, comparable with Seconds() results; the steady Clock used for elapsed times
// has no fixed epoch and cannot be compared with server timestamps.
double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing or non-string timestamp gives an empty string and so NaN.
double Ts(const OJson& snap) { return Seconds(snap.value("timestamp", std::string())); }

// Elapsed steady-clock seconds, unaffected by wall-clock adjustments during a run.
double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Keys in the published order, value types, and values a real host gives.
::testing::AssertionResult IsSnapshot(const OJson& j) {
  if (!j.is_object()) return ::testing::AssertionFailure() << "not an object: " << j.dump();
  // temperature is optional: it is expected in its place only when present, so a host without a
  // sensor passes while any other missing, extra or moved key fails.
  std::vector<std::string> expected;
  for (const auto& k : kSnapshotKeys)
    if (k != "temperature" || j.contains("temperature")) expected.push_back(k);
  if (Keys(j) != expected) return ::testing::AssertionFailure() << "keys or order: " << j.dump();
  // A non-string timestamp becomes an empty string and fails the regex below.
  const std::string ts = j["timestamp"].is_string() ? j["timestamp"].get<std::string>() : "";
  if (!std::regex_match(ts, kJsonTime))
    return ::testing::AssertionFailure() << "timestamp " << j["timestamp"].dump();
  // is_number_unsigned rejects negative integers and floats such as 1.0, so every counter must be
  // written as a whole non-negative number.
  for (const auto& k : kCounterKeys)
    if (!j[k].is_number_unsigned()) return ::testing::AssertionFailure() << k << " is not unsigned";
  // Rates and load averages may be floats but never negative.
  for (const auto& k : {"cpu_percent", "disk_read_rate", "disk_write_rate", "network_rx_rate",
                        "network_tx_rate", "load_1", "load_5", "load_15"})
    if (!j[k].is_number() || j[k].get<double>() < 0)
      return ::testing::AssertionFailure() << k << " " << j[k].dump();
  if (j.contains("temperature") && !j["temperature"].is_number())
    return ::testing::AssertionFailure() << "temperature " << j["temperature"].dump();
  // A running host always has at least the server's own process, so zero or fewer fails.
  if (!j["processes_count"].is_number_integer() || j["processes_count"].get<long long>() <= 0)
    return ::testing::AssertionFailure() << "processes_count " << j["processes_count"].dump();
  // The small margin only allows for floating rounding of a value that caps at 100.
  if (j["cpu_percent"].get<double>() > 100.0001)
    return ::testing::AssertionFailure() << "cpu_percent " << j["cpu_percent"].dump();
  // Totals must be positive and used may not exceed total; swap below is checked only for used <=
  // total, since a host may have no swap at all.
  if (j["memory_total"].get<uint64_t>() == 0 ||
      j["memory_used"].get<uint64_t>() > j["memory_total"].get<uint64_t>())
    return ::testing::AssertionFailure() << "memory " << j.dump();
  if (j["disk_total"].get<uint64_t>() == 0 ||
      j["disk_used"].get<uint64_t>() > j["disk_total"].get<uint64_t>())
    return ::testing::AssertionFailure() << "disk " << j.dump();
  if (j["swap_used"].get<uint64_t>() > j["swap_total"].get<uint64_t>())
    return ::testing::AssertionFailure() << "swap " << j.dump();
  return ::testing::AssertionSuccess();
}

// The traffic rates of `next` are bytes per second over the time since
// `prev` (its predecessor in sampling order), however long that was.
void ExpectRatesMatchCounters(const OJson& prev, const OJson& next) {
  // dt comes from the server's own timestamps, not from arrival times, so network delay does not
  // skew the expected rate.
  double dt = Ts(next) - Ts(prev);
  // Consecutive samples are about a second apart; below 0.2 s the division would magnify rounding
  // in the counters.
  ASSERT_GT(dt, 0.2) << prev["timestamp"] << " -> " << next["timestamp"];
  const std::pair<const char*, const char*> pairs[] = {{"disk_read_bytes", "disk_read_rate"},
                                                       {"disk_write_bytes", "disk_write_rate"},
                                                       {"network_rx_bytes", "network_rx_rate"},
                                                       {"network_tx_bytes", "network_tx_rate"}};
  for (const auto& [bytes, rate] : pairs) {
    uint64_t a = prev[bytes].get<uint64_t>(), b = next[bytes].get<uint64_t>();
    if (b < a) continue;  // a counter that went backwards (device gone) proves nothing
    // Example: 3,000,000 bytes over dt = 1.5 s expects 2,000,000 bytes per second, accepted within
    // 500,001 either way.
    double expected = static_cast<double>(b - a) / dt;
    // A quarter of the expected value plus one allows for counters and timestamps read at slightly
    // different moments; the +1 keeps a zero expectation from demanding an exact zero.
    EXPECT_NEAR(next[rate].get<double>(), expected, expected * 0.25 + 1.0)
        << rate << " over " << dt << " s with " << (b - a) << " bytes";
  }
}

// Every message the client has already received, without waiting.
void Drain(WsClient& c, std::vector<OJson>& into) {
  // Pending counts messages already buffered; a zero timeout takes only what is there, so this
  // never waits for the next broadcast.
  while (c.Pending() > 0)
    if (auto m = c.ReadText(0ms)) into.push_back(Parse(*m));
}

// The shortest stored form, without a fraction, is 25 characters; shorter text is returned as it
// is. Example: a 25-character time becomes 20 characters, the space at index 10 turned into T and
// the six-character +00:00 replaced by Z.
std::string JsonTimeOfStored(std::string stored) {
  // "YYYY-MM-DD HH:MM:SS[.f]+00:00" -> "YYYY-MM-DDTHH:MM:SS[.f]Z"
  if (stored.size() < 25) return stored;
  stored[10] = 'T';
  return stored.substr(0, stored.size() - 6) + "Z";
}

// ---- one server for the route and stream checks ----

class MetricsRoutes : public ::testing::Test {
 protected:
  // Runs once before the first MetricsRoutes test; the heap pointers live for the whole suite and
  // TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    token_ = new std::string(Token());
    // Taken before Start, so earlyAfter_ and the deadline for the first stored row count from
    // before the process exists.
    startedAt_ = Clock::now();
    auto r = server_->Start();
    // On failure the message is kept and each SetUp asserts on it, so every test reports the start
    // error rather than touching a dead server.
    if (!r) {
      startError_ = new std::string(r.message());
      return;
    }
    // Asked at once: the first sample is taken a second after the engine
    // starts, and the engine starts after the process does.
    early_ = new HttpResponse(server_->Get("/api/metrics/history", Bearer(*token_)));
    // How long after the start the early answer came back; HistoryBeforeTheFirstSample trusts its
    // emptiness only below 0.95 s.
    earlyAfter_ = Since(startedAt_);
  }

  static void TearDownTestSuite() {
    // Stop is checked only for a server that started, and must report exit status 0 after all
    // tests have run.
    if (server_ && !startError_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Stderr();
    }
    delete server_;
    delete token_;
    delete early_;
    delete startError_;
    // Nulled so a second suite run in the same process starts from a clean state.
    server_ = nullptr;
    token_ = nullptr;
    early_ = nullptr;
    startError_ = nullptr;
  }

  void SetUp() override {
    // The streamed message is evaluated only when the assertion fails, that is when startError_ is
    // non-null, so the dereference never touches a null pointer.
    ASSERT_EQ(startError_, nullptr) << *startError_;
    ASSERT_TRUE(server_->Running()) << server_->Stderr();
  }

  // Each test must leave the shared server running and answering, or later tests would inherit a
  // broken process.
  void TearDown() override {
    EXPECT_TRUE(server_->Running()) << server_->Stderr();
    // Health is asked without a token and must still answer 200.
    EXPECT_EQ(server_->Get("/api/health").status, 200);
  }

  static int port() { return server_->port(); }
  static const std::string& token() { return *token_; }
  // Query form of the token, used by stream tests that set no headers.
  static std::string StreamTarget() { return std::string(kStream) + "?token=" + token(); }

  // Checks status and content type as side effects, then returns the parsed body; an empty query
  // asks for the server's default range.
  static OJson History(const std::string& query = "") {
    auto r = server_->Get("/api/metrics/history" + query, Bearer(token()));
    EXPECT_EQ(r.status, 200) << query << ": " << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), kJsonType);
    return Parse(r.body);
  }

  // Polls the history until the hub holds a snapshot.
  static OJson WaitForCurrent(std::chrono::milliseconds timeout = 5s) {
    auto until = Clock::now() + timeout;
    for (;;) {
      auto h = History();
      if (h.contains("current") || Clock::now() >= until) return h;
      std::this_thread::sleep_for(100ms);
    }
  }

  // A failed connect records a test failure and yields an empty client, which callers check with
  // ASSERT_TRUE.
  static std::unique_ptr<WsClient> OpenStream() {
    auto r = WsClient::Connect(port(), StreamTarget());
    EXPECT_TRUE(r) << r.status << " " << r.error << " " << r.body;
    return std::move(r.client);
  }

  // Static so all tests share one process, and held by pointer so they are built in SetUpTestSuite
  // rather than at static initialisation.
  static ServerProcess* server_;
  static std::string* token_;
  static HttpResponse* early_;
  static std::string* startError_;
  // Seconds from startedAt_ until the early history answer was back.
  static double earlyAfter_;
  static Clock::time_point startedAt_;
};

ServerProcess* MetricsRoutes::server_ = nullptr;
std::string* MetricsRoutes::token_ = nullptr;
HttpResponse* MetricsRoutes::early_ = nullptr;
std::string* MetricsRoutes::startError_ = nullptr;
double MetricsRoutes::earlyAfter_ = 0;
Clock::time_point MetricsRoutes::startedAt_;

TEST_F(MetricsRoutes, HistoryBeforeTheFirstSample) {
  ASSERT_NE(early_, nullptr);
  ASSERT_EQ(early_->status, 200) << early_->raw;
  OJson h = Parse(early_->body);
  ASSERT_TRUE(h.is_object()) << early_->body;
  EXPECT_EQ(h["range"], "5m");
  ASSERT_TRUE(h["points"].is_array()) << early_->body;  // an empty list, never null
  EXPECT_EQ(h["monitoring_enabled"], true);
  // Under 0.95 s no sample can exist yet, so the answer must have no current key at all, not a
  // null one, and exactly three keys.
  if (earlyAfter_ < 0.95) {
    EXPECT_TRUE(h["points"].empty()) << early_->body;
    EXPECT_FALSE(h.contains("current")) << early_->body;
    EXPECT_EQ(Keys(h), (std::vector<std::string>{"range", "points", "monitoring_enabled"}));
  } else {
    std::cout << "[ note ] the early history answer came " << earlyAfter_
              << " s after the start; too late to be sure no sample existed\n";
  }
}

TEST_F(MetricsRoutes, HistoryRangesKeyOrderAndSnapshots) {
  // Wait until the buffer holds a few points.
  auto until = Clock::now() + 6s;
  OJson oneMinute;
  do {
    oneMinute = History("?range=1m");
    // Two points are the least that lets the gap and rate checks below run.
    if (oneMinute["points"].size() >= 2) break;
    std::this_thread::sleep_for(200ms);
  } while (Clock::now() < until);
  ASSERT_GE(oneMinute["points"].size(), 2u) << oneMinute.dump();

  // Served from memory: one point a second, all within the minute, oldest first.
  EXPECT_EQ(oneMinute["range"], "1m");
  const auto& pts = oneMinute["points"];
  // A minute at one point a second, plus slack at both ends.
  EXPECT_LE(pts.size(), 62u);
  double now = WallNow();
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_TRUE(IsSnapshot(pts[i])) << i;
    // Points are judged against wall time, up to 62 s back and one second ahead for rounding
    // between the clocks.
    EXPECT_GE(Ts(pts[i]), now - 62) << pts[i]["timestamp"];
    EXPECT_LE(Ts(pts[i]), now + 1) << pts[i]["timestamp"];
    if (i > 0) {
      double gap = Ts(pts[i]) - Ts(pts[i - 1]);
      // A gap under 0.3 s would mean two samples for one tick.
      EXPECT_GT(gap, 0.3) << i;
      EXPECT_LT(gap, 2.5) << i;  // a ten-second row would mean the database answered
      ExpectRatesMatchCounters(pts[i - 1], pts[i]);
    }
  }
  ASSERT_TRUE(oneMinute.contains("current"));
  EXPECT_TRUE(IsSnapshot(oneMinute["current"]));
  // current is the newest sample, so it is never older than the last point.
  EXPECT_GE(Ts(oneMinute["current"]), Ts(pts.back()));
  EXPECT_EQ(Keys(oneMinute),
            (std::vector<std::string>{"range", "points", "current", "monitoring_enabled"}));

  // The range is echoed exactly as received; unknown values mean five minutes.
  for (const auto& [query, echoed] :
       std::vector<std::pair<std::string, std::string>>{{"", "5m"},
                                                        {"?range=5m", "5m"},
                                                        {"?range=abc", "abc"},
                                                        {"?range=", ""},
                                                        {"?range=1h", "1h"},
                                                        {"?range=24h", "24h"},
                                                        {"?range=1M", "1M"}}) {
    // Every query, including an empty value and unknown text, must still produce all four keys,
    // compact output and oldest-first snapshots, with the range echoed unchanged.
    SCOPED_TRACE(query);
    auto r = server_->Get("/api/metrics/history" + query, Bearer(token()));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), kJsonType);
    // A newline anywhere in the body means pretty-printed output.
    EXPECT_EQ(r.body.find('\n'), std::string::npos) << "not compact";
    OJson h = Parse(r.body);
    EXPECT_EQ(Keys(h),
              (std::vector<std::string>{"range", "points", "current", "monitoring_enabled"}))
        << r.body;
    EXPECT_EQ(h["range"], echoed);
    ASSERT_TRUE(h["points"].is_array()) << r.body;
    EXPECT_EQ(h["monitoring_enabled"], true);
    EXPECT_TRUE(IsSnapshot(h["current"]));
    for (size_t i = 0; i < h["points"].size(); ++i) {
      EXPECT_TRUE(IsSnapshot(h["points"][i])) << i;
      if (i > 0) {
        // Strictly increasing, so equal timestamps also fail.
        EXPECT_GT(Ts(h["points"][i]), Ts(h["points"][i - 1])) << "not oldest first";
      }
    }
  }

  // Without a usable token the bearer check answers.
  auto none = server_->Get("/api/metrics/history");
  // Missing header and rejected token give different messages, so the check tells absence from
  // refusal.
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Error(), "missing or invalid authorization header");
  auto bad = server_->Get("/api/metrics/history", Bearer("abc"));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Error(), "invalid or expired token");
  // A well-formed token signed with another secret is refused exactly like garbage.
  auto foreign = server_->Get("/api/metrics/history", Bearer(Token(24h, "another-secret")));
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.Error(), "invalid or expired token");
}

TEST_F(MetricsRoutes, TopApplications) {
  // Shared checks for one answer: exactly two keys, an array of at most atMost entries with unique
  // names, sorted by CPU descending; returns the parsed body for further checks.
  auto check = [](const HttpResponse& r, size_t atMost) {
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), kJsonType);
    OJson j = Parse(r.body);
    EXPECT_TRUE(j.is_object() && j.size() == 2) << r.body;
    EXPECT_TRUE(j["applications"].is_array()) << r.body;  // never null
    const std::string at = j["updated_at"].is_string() ? j["updated_at"].get<std::string>() : "";
    EXPECT_TRUE(std::regex_match(at, kWholeSecondTime)) << at;
    // updated_at must lie within five seconds of the test's wall clock.
    EXPECT_NEAR(Seconds(at), WallNow(), 5.0) << at;
    EXPECT_LE(j["applications"].size(), atMost) << r.body;
    std::set<std::string> names;
    // Starting above any real value lets the first entry pass the descending check.
    double prevCpu = 1e9;
    for (const auto& a : j["applications"]) {
      EXPECT_EQ(Keys(a), kAppKeys) << a.dump();
      EXPECT_TRUE(a["name"].is_string() && !a["name"].get<std::string>().empty()) << a.dump();
      // insert reports false in .second for a name already seen.
      EXPECT_TRUE(names.insert(a["name"].get<std::string>()).second) << "twice: " << a.dump();
      for (const auto& k : {"cpu_percent", "disk_read_rate", "disk_write_rate", "network_rx_rate",
                            "network_tx_rate"})
        EXPECT_TRUE(a[k].is_number() && a[k].get<double>() >= 0) << k << " " << a.dump();
      EXPECT_LE(a["cpu_percent"].get<double>(), 100.0001) << a.dump();
      EXPECT_TRUE(a["memory_bytes"].is_number_unsigned()) << a.dump();
      EXPECT_TRUE(a["process_count"].is_number_integer() && a["process_count"].get<int>() >= 1)
          << a.dump();
      EXPECT_LE(a["cpu_percent"].get<double>(), prevCpu) << "not highest CPU first";
      prevCpu = a["cpu_percent"].get<double>();
    }
    return j;
  };
  WaitForCurrent();  // the tracker has had its first seconds

  // Without a limit the list holds at most five entries.
  check(server_->Get("/api/applications", Bearer(token())), 5);
  check(server_->Get("/api/applications?limit=3", Bearer(token())), 3);
  check(server_->Get("/api/applications?limit=1", Bearer(token())), 1);
  // Every unusable limit, zero, negative, empty, trailing letters or a fraction, falls back to at
  // most five.
  for (const char* limit : {"abc", "0", "-1", "", "3x", "2.5"}) {
    SCOPED_TRACE(limit);
    check(server_->Get(std::string("/api/applications?limit=") + limit, Bearer(token())), 5);
  }

  // The server itself is an application with resident memory; a large limit
  // lists it (an answer measured over no CPU time at all may be empty, so
  // ask a few times).
  bool found = false;
  // Up to ten tries 150 ms apart, about 1.5 s in all.
  for (int i = 0; i < 10 && !found; ++i) {
    std::this_thread::sleep_for(150ms);
    OJson j = check(server_->Get("/api/applications?limit=100", Bearer(token())), 100);
    for (const auto& a : j["applications"])
      if (a["name"] == "torvane-monitor") {
        found = true;
        EXPECT_GT(a["memory_bytes"].get<uint64_t>(), 0u) << a.dump();
      }
  }
  EXPECT_TRUE(found) << "torvane-monitor not listed";

  // The applications route needs the same bearer check as history.
  auto none = server_->Get("/api/applications?limit=3");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Error(), "missing or invalid authorization header");
}

TEST_F(MetricsRoutes, StreamAuthentication) {
  struct Case {
    std::string name;
    std::string target;
    tvtest::Headers headers;
    int status;
    std::string error;  // for refusals
  };
  const std::string good = token();
  // Login returns a token issued by the server itself, which must open the stream just like one
  // built here.
  const std::string signedIn = server_->Login();
  ASSERT_FALSE(signedIn.empty());
  // Precedence the cases show: a query token, when present, decides alone, good or bad; without a
  // usable one the header is read, where the Bearer word is case-sensitive and a bare token also
  // passes.
  const std::vector<Case> cases = {
      {"no token anywhere", kStream, {}, 401, "missing token"},
      {"empty query token", std::string(kStream) + "?token=", {}, 401, "missing token"},
      {"bad query token", std::string(kStream) + "?token=abc", {}, 401, "invalid token"},
      {"foreign secret",
       std::string(kStream) + "?token=" + Token(24h, "other"),
       {},
       401,
       "invalid token"},
      {"expired", std::string(kStream) + "?token=" + Token(-60s), {}, 401, "invalid token"},
      {"header with the word Bearer alone",
       kStream,
       {{"Authorization", "Bearer"}},
       401,
       "invalid token"},
      {"header with a lower-case scheme",
       kStream,
       {{"Authorization", "bearer " + good}},
       401,
       "invalid token"},
      {"header with a bad token", kStream, {{"Authorization", "Bearer abc"}}, 401, "invalid token"},
      {"bad query token wins over a good header",
       std::string(kStream) + "?token=abc",
       {{"Authorization", "Bearer " + good}},
       401,
       "invalid token"},
      {"query token", std::string(kStream) + "?token=" + good, {}, 101, ""},
      {"signed-in token", std::string(kStream) + "?token=" + signedIn, {}, 101, ""},
      {"header token with Bearer", kStream, {{"Authorization", "Bearer " + good}}, 101, ""},
      {"header token without a scheme", kStream, {{"Authorization", good}}, 101, ""},
      {"good query token wins over a bad header",
       std::string(kStream) + "?token=" + good,
       {{"Authorization", "Bearer abc"}},
       101,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WsClient::Connect(port(), c.target, c.headers);
    // 101 means the upgrade was accepted; refusals come back as 401.
    EXPECT_EQ(r.status, c.status) << r.error << " " << r.body;
    if (c.status == 101) {
      EXPECT_TRUE(r);
      if (r) r.client->Close();
    } else {
      EXPECT_FALSE(r);
      EXPECT_EQ(r.Error(), c.error) << r.body;
      // The refusal body must be exactly this compact object, byte for byte.
      EXPECT_EQ(r.body, std::string("{\"error\":\"") + c.error + "\"}");
      // The same refusal to a request that does not ask for an upgrade.
      auto plain = tvtest::Request(port(), "GET", c.target, {}, c.headers);
      EXPECT_EQ(plain.status, 401) << plain.raw;
      EXPECT_EQ(plain.Error(), c.error);
      EXPECT_EQ(plain.Header("Content-Type"), kJsonType);
    }
  }

  // A valid token on a request that is no upgrade: the WebSocket layer
  // answers with its own client error, and the server carries on.
  auto plain = server_->Get(StreamTarget());
  // Any 4xx is accepted, since the exact code comes from the WebSocket layer.
  EXPECT_GE(plain.status, 400) << plain.raw;
  EXPECT_LT(plain.status, 500) << plain.raw;
  // Upgrade and version headers without the rest of the handshake make an incomplete upgrade
  // request.
  auto half = tvtest::Request(port(), "GET", StreamTarget(), {},
                              {{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}});
  EXPECT_GE(half.status, 400) << half.raw;
  EXPECT_LT(half.status, 500) << half.raw;
  // After both odd requests the server must still answer and accept a proper stream that delivers
  // within three seconds.
  EXPECT_EQ(server_->Get("/api/health").status, 200);
  auto after = OpenStream();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->ReadText(3s).has_value()) << after->EndReason();
}

TEST_F(MetricsRoutes, LatestSnapshotFirstThenOnePerSecond) {
  // A current snapshot must exist, so a new stream's first message is immediate.
  ASSERT_TRUE(WaitForCurrent().contains("current"));
  auto a = OpenStream();
  ASSERT_TRUE(a);
  // Read until a message arrives that is a fresh broadcast: the next one is
  // then about a second away.
  std::optional<std::string> fresh;
  // Three reads in a row: the first is the snapshot sent on connect, so by the last the client is
  // reading live broadcasts; fresh keeps only the last read, and a timeout leaves it empty.
  for (int i = 0; i < 3; ++i) fresh = a->ReadText(2500ms);
  ASSERT_TRUE(fresh) << a->EndReason();
  // Approximate time of that broadcast; the next one is about a second away.
  auto broadcastAt = Clock::now();

  auto b = OpenStream();
  ASSERT_TRUE(b);
  auto first = b->ReadText(2s);
  double firstAfter = Since(broadcastAt);
  ASSERT_TRUE(first) << b->EndReason();
  // 0.6 s is well under the one-second tick, so a message this early must be the stored snapshot,
  // not the next broadcast.
  EXPECT_LT(firstAfter, 0.6) << "the latest snapshot was not sent at once";
  // The very bytes of the latest broadcast, unless a newer one came meanwhile.
  if (firstAfter < 0.6) {
    EXPECT_EQ(*first, *fresh);
  }
  OJson prev = Parse(*first);
  EXPECT_TRUE(IsSnapshot(prev)) << *first;

  // Then one message a second, each a newer sample.
  auto last = Clock::now();
  std::vector<double> intervals;
  for (int i = 0; i < 3; ++i) {
    auto m = b->ReadText(2500ms);
    ASSERT_TRUE(m) << "message " << i << ": " << b->EndReason();
    auto at = Clock::now();
    OJson s = Parse(*m);
    EXPECT_TRUE(IsSnapshot(s)) << *m;
    EXPECT_GT(Ts(s), Ts(prev));
    if (i > 0) {
      // Arrival intervals start from the second read, since the first may have waited only part of
      // a tick.
      intervals.push_back(std::chrono::duration<double>(at - last).count());
      // Example: sample times of 10.02 and 11.01 seconds past a minute differ by 0.99, inside 1.0
      // plus or minus 0.4.
      EXPECT_NEAR(Ts(s) - Ts(prev), 1.0, 0.4) << "sample spacing";
    }
    ExpectRatesMatchCounters(prev, s);
    prev = s;
    last = at;
  }
  for (double d : intervals) EXPECT_NEAR(d, 1.0, 0.4) << "arrival spacing";

  // Both clients get the same bytes for the same broadcast.
  bool same = false;
  // Client a may lag a few messages behind; read it until one matches b's last message
  // re-serialised compactly, or until 1.5 s pass with nothing.
  while (!same) {
    auto m = a->ReadText(1500ms);
    if (!m) break;
    same = *m == prev.dump();
  }
  EXPECT_TRUE(same) << "the last message of the second client was not sent to the first";
  a->Close();
  b->Close();
}

// "Dropped" is seen from the client: the server ends its side of the
// connection (after a close frame where the protocol allows one).
TEST_F(MetricsRoutes, MisbehavingClientsAreDroppedOthersKeepReceiving) {
  ASSERT_TRUE(WaitForCurrent().contains("current"));
  auto good = OpenStream();
  ASSERT_TRUE(good);
  std::vector<OJson> seen;
  // Start of good's listening, for the message count below.
  auto began = Clock::now();

  // A client that talks is only ignored.
  auto chatty = OpenStream();
  ASSERT_TRUE(chatty);
  // Text, binary and a 32 KiB text all stay under 64 KiB, so this connection must stay open.
  EXPECT_TRUE(chatty->SendText("hello"));
  EXPECT_TRUE(chatty->SendBinary(std::string(1024, '\x01')));
  EXPECT_TRUE(chatty->SendText(std::string(32 * 1024, 'x')));

  // A message over 64 KiB.
  {
    SCOPED_TRACE("huge text message");
    auto huge = OpenStream();
    ASSERT_TRUE(huge);
    huge->SendText(std::string(70 * 1024, 'y'));  // may fail once the server hangs up
    // True when the server has closed its side within three seconds.
    EXPECT_TRUE(huge->WaitEnded(3s)) << "still connected";
    // Draining after each case keeps good's messages in seen for the count and spacing checks
    // below.
    Drain(*good, seen);
  }
  {
    SCOPED_TRACE("frame head announcing a gigabyte");
    auto raw = RawWsClient::Connect(port(), StreamTarget());
    ASSERT_TRUE(raw);
    // 0x1 is the text opcode; only the head is sent, claiming 2^30 payload bytes, so the server
    // must end the connection without receiving any payload.
    raw->SendRaw(tvtest::ClientFrameHead(0x1, 1ull << 30));
    EXPECT_TRUE(raw->WaitEnded(3s));
    Drain(*good, seen);
  }
  {
    SCOPED_TRACE("fragments adding up to over 64 KiB");
    auto raw = RawWsClient::Connect(port(), StreamTarget());
    ASSERT_TRUE(raw);
    // The third argument sets the mask, as the unmasked case below shows, and the fourth the final
    // bit: a 40 KiB text start and a 40 KiB continuation (0x0) total 80 KiB.
    raw->SendRaw(tvtest::ClientFrame(0x1, std::string(40 * 1024, 'a'), true, false));
    raw->SendRaw(tvtest::ClientFrame(0x0, std::string(40 * 1024, 'b'), true, true));
    EXPECT_TRUE(raw->WaitEnded(3s));
    Drain(*good, seen);
  }
  {
    SCOPED_TRACE("bytes that are no frame");
    auto raw = RawWsClient::Connect(port(), StreamTarget());
    ASSERT_TRUE(raw);
    // An HTTP request sent after the handshake, followed by bytes that cannot start a valid frame.
    raw->SendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n\xff\xfe\xfd");
    EXPECT_TRUE(raw->WaitEnded(3s));
    Drain(*good, seen);
  }
  {
    SCOPED_TRACE("unmasked frame");
    auto raw = RawWsClient::Connect(port(), StreamTarget());
    ASSERT_TRUE(raw);
    // Clients must mask every frame, so an unmasked one is a protocol error.
    raw->SendRaw(tvtest::ClientFrame(0x1, "hello", false));
    EXPECT_TRUE(raw->WaitEnded(3s));
    Drain(*good, seen);
  }
  {
    SCOPED_TRACE("reserved opcode");
    auto raw = RawWsClient::Connect(port(), StreamTarget());
    ASSERT_TRUE(raw);
    // Opcodes 0x3 to 0x7 are reserved for data frames not yet defined.
    raw->SendRaw(tvtest::ClientFrame(0x3, "hello"));
    EXPECT_TRUE(raw->WaitEnded(3s));
    Drain(*good, seen);
  }
  {
    SCOPED_TRACE("connection dropped mid-frame");
    auto raw = RawWsClient::Connect(port(), StreamTarget());
    ASSERT_TRUE(raw);
    // Only four bytes of a frame, then the client is destroyed at the end of the scope, so the
    // server sees the connection end mid-frame.
    raw->SendRaw(tvtest::ClientFrame(0x1, "hello").substr(0, 4));
  }

  // The well-behaved clients kept getting every sample, about one a second.
  auto fresh = good->ReadText(2s);
  ASSERT_TRUE(fresh) << good->EndReason();
  seen.push_back(Parse(*fresh));
  double elapsed = Since(began);
  // About one message a second since began, with 1.5 of slack; e.g. after 9.0 s at least 7.5, so
  // eight messages.
  EXPECT_GE(static_cast<double>(seen.size()), elapsed - 1.5)
      << "too few messages in " << elapsed << " s";
  // seen[0] may be the connect-time snapshot, so the snapshot check starts at 1 and spacing at 2.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_TRUE(IsSnapshot(seen[i]));
    double gap = Ts(seen[i]) - Ts(seen[i - 1]);
    if (i > 1) {
      EXPECT_NEAR(gap, 1.0, 0.4) << "between messages " << i - 1 << " and " << i;
    }
  }
  // The chatty client must still be connected and still receiving broadcasts.
  EXPECT_FALSE(chatty->Ended()) << chatty->EndReason();
  EXPECT_TRUE(chatty->ReadText(2s).has_value()) << chatty->EndReason();
  good->Close();
  chatty->Close();
}

TEST_F(MetricsRoutes, ClientThatNeverReadsDelaysNoOne) {
  ASSERT_TRUE(WaitForCurrent().contains("current"));
  std::vector<std::unique_ptr<RawWsClient>> stalled;
  // RawWsClient never reads, so broadcasts pile up in these sockets.
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(RawWsClient::Connect(port(), StreamTarget()));
    ASSERT_TRUE(stalled.back());
  }
  auto good = OpenStream();
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->ReadText(2s)) << good->EndReason();  // the latest snapshot
  auto last = Clock::now();
  std::optional<OJson> prev;
  // Eight more broadcasts, each about a second after the last, show the stalled clients do not
  // slow the sender.
  for (int i = 0; i < 8; ++i) {
    auto m = good->ReadText(2s);
    ASSERT_TRUE(m) << "message " << i << ": " << good->EndReason();
    auto at = Clock::now();
    OJson s = Parse(*m);
    EXPECT_TRUE(IsSnapshot(s));
    if (i > 0) {
      EXPECT_NEAR(std::chrono::duration<double>(at - last).count(), 1.0, 0.4)
          << "arrival spacing before message " << i;
      EXPECT_NEAR(Ts(s) - Ts(*prev), 1.0, 0.4) << "sample spacing before message " << i;
    }
    prev = s;
    last = at;
  }
  // Whether stalled clients get disconnected is reported but not required.
  size_t ended = 0;
  for (auto& s : stalled) ended += s->EndedNow() ? 1 : 0;
  std::cout << "[ note ] " << ended << " of " << stalled.size()
            << " stalled clients were disconnected after about 9 s\n";
  EXPECT_EQ(server_->Get("/api/health").status, 200);
  // The hub still answers with a current snapshot after the stall.
  EXPECT_TRUE(History("?range=1m").contains("current"));
  good->Close();
}

TEST_F(MetricsRoutes, StoredRowsServeLongerRanges) {
  // The first row is stored about ten seconds after the start.
  auto until = startedAt_ + 16s;
  std::vector<tvtest::Row> rows;
  const std::string cols =
      "recorded_at, typeof(recorded_at), memory_total, processes_count, uptime_seconds, "
      "disk_write_bytes, cpu_percent, temperature";
  for (;;) {
    // A fresh probe on each try sees rows committed since the last one.
    DbProbe db(server_->DataDir() + "/torvane.db");
    // The column order fixes the row indexes below: 0 recorded_at, 1 its SQLite type, 2
    // memory_total, 3 processes_count, 4 uptime_seconds, 5 disk_write_bytes, 6 cpu_percent, 7
    // temperature.
    rows = db.Query("SELECT " + cols + " FROM metrics_snapshots ORDER BY recorded_at");
    if (!rows.empty() || Clock::now() >= until) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(rows.empty()) << "no stored row " << Since(startedAt_) << " s after the start";
  std::vector<double> storedTimes;
  for (const auto& row : rows) {
    // row[0] is optional; a NULL time fails here.
    ASSERT_TRUE(row[0]);
    EXPECT_TRUE(std::regex_match(*row[0], kStoredTime)) << *row[0];
    // Times stored as text sort lexically in ORDER BY, which matches time order for this
    // fixed-width format with one offset.
    EXPECT_EQ(row[1], "text");
    storedTimes.push_back(Seconds(*row[0]));
  }
  // Consecutive stores must be ten seconds apart, within 1.5 s.
  for (size_t i = 1; i < storedTimes.size(); ++i)
    EXPECT_NEAR(storedTimes[i] - storedTimes[i - 1], 10.0, 1.5) << "rows " << i - 1 << ", " << i;

  // Ranges over two minutes read the stored rows, each as a snapshot.
  for (const char* range : {"1h", "5m", "24h", "abc"}) {
    SCOPED_TRACE(range);
    OJson h = History(std::string("?range=") + range);
    ASSERT_TRUE(h["points"].is_array());
    const auto& pts = h["points"];
    // At least the rows read earlier, and at most two more stored between that query and this one.
    EXPECT_GE(pts.size(), rows.size());
    EXPECT_LE(pts.size(), rows.size() + 2);  // rows stored since
    const auto& row = rows.front();
    auto it = std::find_if(pts.begin(), pts.end(), [&](const OJson& p) {
      // Matched by timestamp after rewriting the stored form into the JSON form.
      return p["timestamp"] == JsonTimeOfStored(*row[0]);
    });
    ASSERT_NE(it, pts.end()) << "row " << *row[0] << " missing from " << h.dump();
    EXPECT_TRUE(IsSnapshot(*it));
    // Integers are compared as decimal text, the form the probe returns.
    EXPECT_EQ(std::to_string((*it)["memory_total"].get<uint64_t>()), *row[2]);
    EXPECT_EQ(std::to_string((*it)["processes_count"].get<long long>()), *row[3]);
    EXPECT_EQ(std::to_string((*it)["uptime_seconds"].get<uint64_t>()), *row[4]);
    EXPECT_EQ(std::to_string((*it)["disk_write_bytes"].get<uint64_t>()), *row[5]);
    // The float may differ in its last digits after passing through text, hence the 1e-9
    // tolerance.
    EXPECT_NEAR((*it)["cpu_percent"].get<double>(), std::stod(*row[6]), 1e-9);
    // A NULL temperature column must mean the key is left out of the snapshot.
    EXPECT_EQ(it->contains("temperature"), row[7].has_value());
    for (size_t i = 1; i < pts.size(); ++i)
      EXPECT_GT(Ts(pts[i]), Ts(pts[i - 1]) + 5) << "one row per ten seconds, oldest first";
  }
}

// ---- pausing and resuming ----

// Writes and syncs `bytes` into a new file, so the disk counters move.
void WriteSynced(const std::string& path, size_t bytes) {
  // Created 0600 and truncated, so a rerun starts from an empty file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string chunk(1 << 20, '\0');
  // Fills the megabyte with a deterministic pattern instead of the zero bytes it starts with.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
  // Whole megabytes are written, so bytes is rounded up to a multiple of 1 MiB; 4 MiB gives four
  // writes.
  for (size_t done = 0; done < bytes; done += chunk.size())
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  ::fsync(fd);
  ::close(fd);
}

TEST(MetricsPause, SwitchStopsAndRestartsSamplingAndTheStream) {
  // Its own data directory, so this server shares no state with the suite's server.
  tvtest::TempDir data("torvane-metrics-pause");
  const std::string db = data.Join("torvane.db");
  {
    // A first run creates and seeds the database; then monitoring is
    // switched off before the next start.
    ServerProcess first({{"DATA_DIR", data.path()}});
    // The first run creates the database and its settings row, which the probe then edits while no
    // server is running.
    ASSERT_TRUE(first.Start());
    ASSERT_EQ(first.Stop(), 0) << first.Stderr();
    DbProbe probe(db, true);
    // An empty table lets the later Count prove nothing was stored during the pause.
    probe.Exec("DELETE FROM metrics_snapshots");
    probe.Exec("UPDATE settings SET value = 'false' WHERE key = 'live_monitoring_enabled'");
    ASSERT_EQ(probe.Scalar("SELECT value FROM settings WHERE key = 'live_monitoring_enabled'"),
              "false");
  }
  ServerProcess server({{"DATA_DIR", data.path()}});
  const auto spawned = Clock::now();  // the sampler starts after this...
  ASSERT_TRUE(server.Start());
  const auto ready = Clock::now();  // ...and before this
  const std::string token = Token();
  const int port = server.port();
  auto history = [&](const std::string& q = "") {
    auto r = server.Get("/api/metrics/history" + q, Bearer(token));
    EXPECT_EQ(r.status, 200) << r.raw;
    return Parse(r.body);
  };
  // The PUT must echo key and value back as JSON; value stays a string here.
  auto setMonitoring = [&](const char* value) {
    auto r = tvtest::RequestJson(port, "PUT", "/api/settings/live_monitoring_enabled",
                                 {{"value", value}}, Bearer(token));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Json(), (nlohmann::json{{"key", "live_monitoring_enabled"}, {"value", value}}));
  };

  // Off from the start: nothing sampled, nothing to stream.
  auto stream = WsClient::Connect(port, std::string(kStream) + "?token=" + token);
  ASSERT_TRUE(stream) << stream.status << " " << stream.error;
  WsClient& c = *stream.client;
  // 2.5 s spans more than two ticks with no message.
  EXPECT_FALSE(c.ReadText(2500ms).has_value()) << "a message while monitoring is off";
  OJson h = history();
  // Nothing has ever been sampled, so there is no current key at all.
  EXPECT_EQ(Keys(h), (std::vector<std::string>{"range", "points", "monitoring_enabled"}))
      << h.dump();
  EXPECT_EQ(h["monitoring_enabled"], false);
  EXPECT_EQ(h["points"], OJson::array());
  EXPECT_EQ(history("?range=1m")["points"], OJson::array());

  // On: the next tick samples and the stream starts.
  setMonitoring("true");
  auto on = Clock::now();
  // The first message after switching on must come within two seconds.
  auto m = c.ReadText(2500ms);
  ASSERT_TRUE(m) << "no message after switching monitoring on; " << c.EndReason();
  EXPECT_LT(Since(on), 2.0);
  OJson prev = Parse(*m);
  EXPECT_TRUE(IsSnapshot(prev));
  for (int i = 0; i < 2; ++i) {
    auto next = c.ReadText(2500ms);
    ASSERT_TRUE(next) << c.EndReason();
    OJson s = Parse(*next);
    EXPECT_NEAR(Ts(s) - Ts(prev), 1.0, 0.4);
    ExpectRatesMatchCounters(prev, s);
    prev = s;
  }
  h = history();
  EXPECT_EQ(h["monitoring_enabled"], true);
  EXPECT_TRUE(h.contains("current"));

  // Off again: the messages stop within about two seconds and stay away.
  setMonitoring("false");
  auto off = Clock::now();
  OJson lastBeforePause = prev;
  // Messages may still arrive for up to two seconds; the last one seen becomes what current and
  // later streams must show.
  while (Since(off) < 2.0) {
    auto late = c.ReadText(std::chrono::milliseconds(100));
    if (late) lastBeforePause = Parse(*late);
  }
  // 4 MiB written and synced while paused, for the rate check after resuming.
  WriteSynced(data.Join("traffic.bin"), 4u << 20);  // disk traffic during the pause
  // Then three more seconds must stay silent.
  auto quiet = c.ReadText(3s);
  EXPECT_FALSE(quiet.has_value()) << "message " << Since(off)
                                  << " s after switching off: " << *quiet;
  h = history();
  EXPECT_EQ(h["monitoring_enabled"], false);
  ASSERT_TRUE(h.contains("current")) << "the last snapshot is kept while paused";
  // current must equal the last message received, key for key.
  EXPECT_EQ(h["current"], lastBeforePause);
  EXPECT_EQ(Keys(h),
            (std::vector<std::string>{"range", "points", "current", "monitoring_enabled"}));

  // A stream opened during the pause gets that last snapshot at once, then nothing.
  {
    auto late = WsClient::Connect(port, std::string(kStream) + "?token=" + token);
    ASSERT_TRUE(late) << late.status << " " << late.error;
    auto opened = Clock::now();
    auto first = late.client->ReadText(2s);
    ASSERT_TRUE(first) << "no latest snapshot for a stream opened while paused";
    EXPECT_LT(Since(opened), 0.6);
    EXPECT_EQ(Parse(*first), lastBeforePause);
    // 1.2 s covers more than one tick with nothing after the snapshot.
    EXPECT_FALSE(late.client->ReadText(1200ms).has_value());
    late.client->Close();
  }

  // The first ten-second store, between spawned + 10 s and ready + 10 s,
  // falls into the pause (which took effect by the tick after `off`) and
  // is skipped.
  if (off + 1200ms < spawned + 10s) {
    // ready + 10.5 s is past the latest possible first store.
    auto tick = ready + 10500ms;
    if (Clock::now() < tick) std::this_thread::sleep_for(tick - Clock::now());
    DbProbe probe(db);
    EXPECT_EQ(probe.Count("metrics_snapshots"), 0) << "a snapshot was stored while paused";
  } else {
    std::cout << "[ note ] the pause began too late to cover the first store\n";
  }

  // On again: sampling resumes, and the first rates cover the whole pause
  // per second, not as a sum.
  setMonitoring("true");
  on = Clock::now();
  auto resumed = c.ReadText(2500ms);
  ASSERT_TRUE(resumed) << "no message after switching monitoring back on; " << c.EndReason();
  EXPECT_LT(Since(on), 2.0);
  OJson afterPause = Parse(*resumed);
  EXPECT_TRUE(IsSnapshot(afterPause));
  // Time between the last sample before the pause and the first after it.
  double pause = Ts(afterPause) - Ts(lastBeforePause);
  EXPECT_GT(pause, 4.0);
  // The rate must span the whole gap; e.g. 4 MiB over 8 s expects about 0.5 MiB per second.
  ExpectRatesMatchCounters(lastBeforePause, afterPause);
  // Subtraction guarded with min, so a counter that went backwards gives 0 rather than wrapping
  // around.
  uint64_t written = afterPause["disk_write_bytes"].get<uint64_t>() -
                     std::min(afterPause["disk_write_bytes"].get<uint64_t>(),
                              lastBeforePause["disk_write_bytes"].get<uint64_t>());
  std::cout << "[ note ] " << written << " bytes written over a pause of " << pause
            << " s; first write rate " << afterPause["disk_write_rate"] << "\n";
  // Above 1 MiB written, a rate under half the total shows it was divided by the pause length;
  // e.g. 4 MiB over a 5 s pause gives about 0.8 MiB per second, well under 2 MiB.
  if (written > (1u << 20)) {
    EXPECT_LT(afterPause["disk_write_rate"].get<double>(), static_cast<double>(written) / 2)
        << "the rate is not per second";
  }
  auto next = c.ReadText(2500ms);
  ASSERT_TRUE(next) << c.EndReason();
  OJson s = Parse(*next);
  EXPECT_NEAR(Ts(s) - Ts(afterPause), 1.0, 0.4);
  ExpectRatesMatchCounters(afterPause, s);
  h = history();
  EXPECT_EQ(h["monitoring_enabled"], true);
  // The hub's current is at least as new as the last message read.
  EXPECT_GE(Ts(h["current"]), Ts(s));
  c.Close();
  EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

}  // namespace
