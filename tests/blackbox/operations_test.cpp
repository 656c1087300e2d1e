// Black-box checks of the operations and report routes against the built
// server, with rows written straight into its database file.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/time_codec.hpp"
#include "support/db_probe.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using tvtest::Bearer;
using tvtest::DbProbe;
using tvtest::HttpResponse;
using tvtest::ServerProcess;

// Walks the object in stored order, so a test compares a response's exact field order. Since OJson
// is ordered_json, that order is the order the server wrote. Anything other than an object, such
// as an array or null, yields an empty list rather than an iteration error.
std::vector<std::string> Keys(const OJson& j) {
  std::vector<std::string> keys;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Converts to UTC and formats with the server's own time codec. Seeded rows then carry timestamps
// in the same text form the server writes and compares against in its range queries.
std::string Stored(const util::Time& t) { return database::FormatTime(t.InUTC()); }

// Builds an SQL string literal by doubling every single quote, so it's becomes 'it''s'. The seeded
// script line contains quotes and would otherwise break the INSERT.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// One server process serves the whole suite and is seeded once before any test runs. The pointers
// are static because gtest's suite hooks are static. startError_ keeps a failed start's message,
// so every test fails with it instead of touching a half-built fixture.
class OperationsRoutes : public ::testing::Test {
 protected:
  // On a failed start this returns early: token_ stays null and Seed never runs. SetUp then stops
  // each test at its first assertion.
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    auto r = server_->Start();
    if (!r) {
      startError_ = new std::string(r.message());
      return;
    }
    token_ = new std::string(server_->Login());
    Seed();
  }

  // Stop is only expected to return exit status 0 when the server actually started, and stderr is
  // attached to a failure. The pointers are reset to null after deletion.
  static void TearDownTestSuite() {
    if (server_ && !startError_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Stderr();
    }
    delete server_;
    delete token_;
    delete startError_;
    server_ = nullptr;
    token_ = nullptr;
    startError_ = nullptr;
  }

  static void Seed() {
    // The second argument opens the database writable. The rows go straight into the file of the
    // running server, not through its API.
    DbProbe db(server_->DataDir() + "/torvane.db", true);
    // The server's own alert engine samples this host: on a busy machine its
    // load or CPU rules would open real alerts next to the seeded ones. Switch
    // the rules off, let a sample in flight finish, then clear what it made.
    db.Exec("UPDATE alert_rules SET enabled = 0");
    // Gives an alert sample that had already read the rules before the UPDATE time to write its
    // row, so the DELETE below removes it too.
    std::this_thread::sleep_for(1500ms);
    db.Exec("DELETE FROM alerts");
    // Captured once, so every recent row is placed relative to the same instant and the 24-hour
    // windows the tests use hold exactly these rows.
    auto now = util::Time::NowUTC();
    db.Exec("INSERT INTO log_sources (id, name, type, path) VALUES (501, 'syslog', 'syslog', "
            "'/var/log/syslog')");
    // Each alert belongs to rule 2 with metric cpu, value 85.5 and threshold 80. These figures
    // come back in the CSV report as 85.50 and 80.00.
    auto alert = [&](const util::Time& at, const char* level, const char* status,
                     const std::string& title, const std::string& message) {
      db.Exec("INSERT INTO alerts (rule_id, metric, level, status, title, message, value, "
              "threshold, created_at) VALUES (2, 'cpu', " +
              Quote(level) + ", " + Quote(status) + ", " + Quote(title) + ", " + Quote(message) +
              ", 85.5, 80, " + Quote(Stored(at)) + ")");
    };
    // Writes the message into both message and raw, under the single syslog source 501, so every
    // seeded line reports source syslog.
    auto log = [&](const util::Time& at, const char* severity, const std::string& message) {
      db.Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES (501, " +
              Quote(Stored(at)) + ", " + Quote(severity) + ", " + Quote(message) + ", " +
              Quote(message) + ")");
    };
    // One active critical alert and one acknowledged warning: the Overview and health report count
    // both as active (2), split as 1 critical and 1 warning. The resolved third alert is only
    // counted in totals. The title carries a comma for the CSV quoting check and upper-case ERROR
    // for the search on err.
    alert(now.Add(-1h), "critical", "active", "CPU, ERROR high", "cpu at 99%");
    alert(now.Add(-2h), "warning", "acknowledged", "Memory", "ram at 90%");
    alert(now.Add(-3h), "warning", "resolved", "Disk", "disk at 85%");
    // An error line with markup and single quotes, which the HTML report must escape. It is the
    // only recent line counted as critical in the Overview.
    log(now.Add(-10min), "error", "<script>alert('x')</script> failed");
    // A warning line counted among significant events; the Search test expects the query a_b to
    // return it.
    log(now.Add(-20min), "warning", "axb warning");
    // An info line: it counts toward the three logs of the last 24 hours but is never a
    // significant event.
    log(now.Add(-30min), "info", "calm line");
    // Around a fixed moment for the correlation: 2024-03-01 10:00 UTC.
    auto base = util::FromCivil({2024, 3, 1, 10, 0, 0, 0}, 0);
    // At -20 and +2 minutes, both lines fall inside a 1h window centred on the moment (plus or
    // minus 30 minutes). The -40 minute line falls outside it.
    log(base.Add(-20min), "info", "correlated early");
    log(base.Add(2min), "error", "correlated late");
    log(base.Add(-40min), "error", "outside the hour");
    // The fourth alert. It raises the timeline to four alerts and the alert report over a very
    // long period to a total of 4. At +1 minute it is also inside the five-minute window used by
    // Correlate.
    alert(base.Add(1min), "critical", "resolved", "Old spike", "old");
    // Two snapshots, one minute before and after the moment: cpu 90 with NULL temperature, then
    // cpu 10 with temperature 40.5. A 1h window holds both and yields spike_metric cpu. A window
    // around 10:02 of five minutes holds only the second.
    db.Exec("INSERT INTO metrics_snapshots (recorded_at, cpu_percent, memory_used, memory_total, "
            "swap_used, swap_total, disk_used, disk_total, disk_read_bytes, disk_write_bytes, "
            "disk_read_rate, disk_write_rate, network_rx_bytes, network_tx_bytes, "
            "network_rx_rate, network_tx_rate, load_1, load_5, load_15, temperature, "
            "uptime_seconds, processes_count) VALUES (" +
            Quote(Stored(base.Add(-1min))) +
            ", 90, 1, 2, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0.5, 0.5, 0.5, NULL, 1, 1), (" +
            Quote(Stored(base.Add(1min))) +
            ", 10, 1, 2, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0.5, 0.5, 0.5, 40.5, 1, 1)");
  }

  // gtest evaluates a streamed failure message only when the assertion fails, so *startError_ is
  // only read when it is non-null. ASSERT here skips the test body.
  void SetUp() override {
    ASSERT_EQ(startError_, nullptr) << *startError_;
    ASSERT_TRUE(server_->Running()) << server_->Stderr();
    ASSERT_NE(token_, nullptr);
    ASSERT_FALSE(token_->empty());
  }

  // Every route call from the tests goes through the single token obtained in SetUpTestSuite.
  HttpResponse Get(const std::string& target) { return server_->Get(target, Bearer(*token_)); }

  static ServerProcess* server_;
  static std::string* token_;
  static std::string* startError_;
};

// The static pointers start null, which is how TearDownTestSuite and SetUp tell whether a start
// was tried and failed.
ServerProcess* OperationsRoutes::server_ = nullptr;
std::string* OperationsRoutes::token_ = nullptr;
std::string* OperationsRoutes::startError_ = nullptr;

// Every route must refuse both a request without an Authorization header and a bearer value that
// is not a token.
TEST_F(OperationsRoutes, EveryRouteNeedsAToken) {
  for (const char* path :
       {"/api/operations/overview", "/api/operations/timeline", "/api/operations/correlate",
        "/api/operations/search?q=x", "/api/reports/health"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(server_->Get(path).status, 401);
    EXPECT_EQ(server_->Get(path, Bearer("not-a-token")).status, 401);
  }
}

// The counts come from Seed: 3 recent lines (the four lines around the fixed moment are older than
// 24 hours), 1 of them an error. There are 5 recent events: the three alerts plus the error and
// warning lines, but not the info line.
TEST_F(OperationsRoutes, Overview) {
  auto r = Get("/api/operations/overview");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  auto j = OJson::parse(r.body);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"health_summary", "active_alerts",
                                                "critical_alerts", "warning_alerts",
                                                "logs_last_24h", "critical_logs_24h",
                                                "recent_events", "monitoring_active"}));
  ASSERT_TRUE(j["health_summary"].is_array());
  // Before the first metric sample the summary is empty, and afterwards it has five entries, so
  // either state is accepted here.
  EXPECT_TRUE(j["health_summary"].empty() || j["health_summary"].size() == 5u);
  EXPECT_EQ(j["active_alerts"], 2);
  EXPECT_EQ(j["critical_alerts"], 1);
  EXPECT_EQ(j["warning_alerts"], 1);
  EXPECT_EQ(j["logs_last_24h"], 3);
  EXPECT_EQ(j["critical_logs_24h"], 1);
  ASSERT_TRUE(j["recent_events"].is_array());
  EXPECT_EQ(j["recent_events"].size(), 5u);  // three alerts, two significant lines
  EXPECT_EQ(j["monitoring_active"], true);
}

// Polls every 100 ms for up to 10 seconds. The last parsed body is kept when time runs out, so the
// size assertion reports what was seen.
TEST_F(OperationsRoutes, OverviewHealthSummaryOnceSampled) {
  // The first sample arrives a second after start.
  OJson j;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    j = OJson::parse(Get("/api/operations/overview").body);
    if (!j["health_summary"].empty()) break;
  }
  ASSERT_EQ(j["health_summary"].size(), 5u);
  const char* names[] = {"CPU", "Memory", "Disk", "Load", "Network"};
  // The entries come in a fixed order, and only the Load entry is checked for a detail containing
  // the two-byte UTF-8 sequence below.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(j["health_summary"][i]["name"], names[i]);
  EXPECT_FALSE(j["health_summary"][0].contains("detail"));
  EXPECT_NE(j["health_summary"][3]["detail"].get<std::string>().find("\xC2\xB7"),
            std::string::npos);
}

// The eight items are the four alerts, plus the error and warning lines: two recent ones and the
// two old error lines. The info lines never appear. The first item is a log because the error
// line, 10 minutes old, is newer than every alert.
TEST_F(OperationsRoutes, Timeline) {
  auto r = Get("/api/operations/timeline");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = OJson::parse(r.body);
  ASSERT_TRUE(j.is_array());
  // Three recent alerts, one old alert, two recent and two old significant lines.
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(Keys(j[0]), (std::vector<std::string>{"id", "type", "timestamp", "severity", "title",
                                                  "message", "source"}));
  EXPECT_EQ(j[0]["type"], "log");
  EXPECT_EQ(j[0]["source"], "syslog");

  // A usable limit trims the list. A non-numeric or negative limit is ignored, and the result
  // stays at all 8.
  EXPECT_EQ(OJson::parse(Get("/api/operations/timeline?limit=2").body).size(), 2u);
  EXPECT_EQ(OJson::parse(Get("/api/operations/timeline?limit=abc").body).size(), 8u);
  EXPECT_EQ(OJson::parse(Get("/api/operations/timeline?limit=-3").body).size(), 8u);
  // A date alone as the lower bound: only what happened since 2025.
  EXPECT_EQ(OJson::parse(Get("/api/operations/timeline?from=2025-01-01").body).size(), 5u);
  // The upper bound keeps only the rows around the fixed moment: the old alert and the two old
  // error lines.
  auto old = OJson::parse(Get("/api/operations/timeline?to=2024-12-31").body);
  EXPECT_EQ(old.size(), 3u);
  EXPECT_EQ(OJson::parse(Get("/api/operations/timeline?from=2099-01-01").body), OJson::array());
  // An encoded from value carrying SQL text still gets a normal answer. The final call shows all 8
  // items are still present.
  EXPECT_EQ(Get("/api/operations/timeline?from=%27%3B%20DROP%20TABLE%20alerts%3B--").status, 200);
  EXPECT_EQ(OJson::parse(Get("/api/operations/timeline").body).size(), 8u);
}

// A missing or empty at gives one message. Any at that is not a full timestamp with Z or a
// colon-separated offset gives the other: a date alone, an offset without a colon, no zone, a
// space separator or garbage.
TEST_F(OperationsRoutes, CorrelateErrors) {
  struct Case {
    const char* query;
    const char* error;
  };
  const Case cases[] = {
      {"", "at timestamp is required"},
      {"?at=", "at timestamp is required"},
      {"?window=1h", "at timestamp is required"},
      {"?at=2024-03-01", "invalid at timestamp"},
      {"?at=2024-03-01T12:00:00%2B0200", "invalid at timestamp"},
      {"?at=2024-03-01T12:00:00", "invalid at timestamp"},
      {"?at=2024-03-01%2012:00:00Z", "invalid at timestamp"},
      {"?at=garbage", "invalid at timestamp"},
      {"?at=2024-03-01T12:00:00+02:00", "invalid at timestamp"},  // '+' reads as a blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get(std::string("/api/operations/correlate") + c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), c.error);
  }
}

TEST_F(OperationsRoutes, Correlate) {
  // 12:00 at +02:00 is the same instant as the seeded 10:00 UTC moment. The answer echoes the
  // timestamp as given and renders the window as 1h0m0s.
  auto r = Get("/api/operations/correlate?at=2024-03-01T12:00:00%2B02:00&window=1h");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = OJson::parse(r.body);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"timestamp", "window", "metrics", "logs", "alerts",
                                                "spike_metric"}));
  EXPECT_EQ(j["timestamp"], "2024-03-01T12:00:00+02:00");
  EXPECT_EQ(j["window"], "1h0m0s");
  ASSERT_EQ(j["metrics"].size(), 2u);
  EXPECT_EQ(j["metrics"][0]["cpu_percent"], 90.0);
  // A NULL column is left out of the snapshot object rather than written as null.
  EXPECT_FALSE(j["metrics"][0].contains("temperature"));
  EXPECT_EQ(j["metrics"][1]["temperature"], 40.5);
  ASSERT_EQ(j["logs"].size(), 2u);
  // Lines come newest first, so the +2 minute line precedes the -20 minute one. Each line carries
  // the source name taken from log_sources.
  EXPECT_EQ(j["logs"][0]["message"], "correlated late");
  EXPECT_EQ(j["logs"][0]["source_name"], "syslog");
  ASSERT_EQ(j["alerts"].size(), 1u);
  EXPECT_EQ(j["alerts"][0]["title"], "Old spike");
  EXPECT_EQ(j["spike_metric"], "cpu");

  // The same moment in UTC finds the same rows.
  auto utc = OJson::parse(Get("/api/operations/correlate?at=2024-03-01T10:00:00Z&window=1h").body);
  EXPECT_EQ(utc["timestamp"], "2024-03-01T10:00:00Z");
  EXPECT_EQ(utc["logs"], j["logs"]);
  EXPECT_EQ(utc["metrics"], j["metrics"]);

  // An unreadable window is five minutes: one snapshot, no spike key.
  // 09:59:30 to 10:04:30 holds one snapshot, one line and one alert.
  auto bogus =
      OJson::parse(Get("/api/operations/correlate?at=2024-03-01T10:02:00Z&window=bogus").body);
  EXPECT_EQ(bogus["window"], "5m0s");
  EXPECT_EQ(bogus["metrics"].size(), 1u);
  EXPECT_FALSE(bogus.contains("spike_metric"));
  EXPECT_EQ(bogus["logs"].size(), 1u);
  EXPECT_EQ(bogus["alerts"].size(), 1u);
  // A window with no rows answers with empty arrays, never null or missing keys.
  auto quiet =
      OJson::parse(Get("/api/operations/correlate?at=2020-01-01T00:00:00Z&window=1h").body);
  EXPECT_EQ(quiet["metrics"], OJson::array());
  EXPECT_EQ(quiet["logs"], OJson::array());
  EXPECT_EQ(quiet["alerts"], OJson::array());
  // 90 seconds renders as 1m30s. Without a window parameter the default of 5m0s is used.
  EXPECT_EQ(
      OJson::parse(Get("/api/operations/correlate?at=2024-03-01T10:00:00Z&window=90s").body)["window"],
      "1m30s");
  EXPECT_EQ(
      OJson::parse(Get("/api/operations/correlate?at=2024-03-01T10:00:00Z").body)["window"],
      "5m0s");
}

// A missing or empty q is refused even when limit is present.
TEST_F(OperationsRoutes, Search) {
  for (const char* q : {"", "?q=", "?limit=5"}) {
    SCOPED_TRACE(q);
    auto r = Get(std::string("/api/operations/search") + q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "q is required");
  }
  auto r = Get("/api/operations/search?q=err");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = OJson::parse(r.body);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"alerts", "logs", "total"}));
  // err matches the upper-case ERROR in the alert title, so matching does not depend on case.
  // total is the sum of both lists.
  ASSERT_EQ(j["alerts"].size(), 1u);
  EXPECT_EQ(j["alerts"][0]["title"], "CPU, ERROR high");
  EXPECT_EQ(j["total"], j["alerts"].size() + j["logs"].size());
  auto w = OJson::parse(Get("/api/operations/search?q=a_b").body);
  ASSERT_EQ(w["logs"].size(), 1u);
  EXPECT_EQ(w["logs"][0]["message"], "axb warning");
  EXPECT_EQ(w["alerts"], OJson::array());
  // %25 is an encoded %, which matches every row. total 2 with limit=1 shows the limit applies to
  // alerts and logs separately. With an unreadable limit all 6 seeded lines come back.
  EXPECT_EQ(OJson::parse(Get("/api/operations/search?q=%25&limit=1").body)["total"], 2);
  EXPECT_EQ(OJson::parse(Get("/api/operations/search?q=%25&limit=abc").body)["logs"].size(), 6u);
}

// The table pins each route's content type and attachment header. JSON is the default, and unknown
// formats such as xml fall back to it. A download only becomes an attachment with the exact value
// true, not 1. CSV and HTML are always attachments, and pdf is served as HTML with an .html name.
TEST_F(OperationsRoutes, ReportFormats) {
  struct Case {
    const char* target;
    const char* type;
    const char* disposition;  // "" when none
  };
  const Case cases[] = {
      {"/api/reports/health", "application/json", ""},
      {"/api/reports/health?format=json", "application/json", ""},
      {"/api/reports/health?format=json&download=true",
       "application/json", "attachment; filename=health-report.json"},
      {"/api/reports/alerts?format=json&download=1", "application/json", ""},
      {"/api/reports/alerts?format=xml&download=true", "application/json", ""},
      {"/api/reports/health?format=csv", "text/csv", "attachment; filename=health-report.csv"},
      {"/api/reports/alerts?format=csv", "text/csv", "attachment; filename=alert-report.csv"},
      {"/api/reports/logs?format=csv", "text/csv", "attachment; filename=log-report.csv"},
      {"/api/reports/health?format=html", "text/html; charset=utf-8",
       "attachment; filename=health-report.html"},
      {"/api/reports/alerts?format=pdf", "text/html; charset=utf-8",
       "attachment; filename=alert-report.html"},
      {"/api/reports/logs?format=html", "text/html; charset=utf-8",
       "attachment; filename=log-report.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Get(c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    // Checks that the header is present separately from its value, so an expected absence is not
    // mistaken for an empty header.
    EXPECT_EQ(r.HasHeader("Content-Disposition"), *c.disposition != '\0');
    EXPECT_EQ(r.Header("Content-Disposition"), c.disposition);
  }
  // An unknown report type is refused before the format is looked at, so format=csv does not
  // change the answer.
  auto bad = Get("/api/reports/bogus");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "invalid report type; use health, alerts, or logs");
  EXPECT_EQ(Get("/api/reports/bogus?format=csv").status, 400);
}

TEST_F(OperationsRoutes, ReportBodies) {
  auto health = Get("/api/reports/health");
  ASSERT_EQ(health.status, 200);
  // Indented by two spaces per level.
  EXPECT_EQ(health.body.rfind("{\n  \"generated_at\": ", 0), 0u) << health.body;
  auto hj = OJson::parse(health.body);
  EXPECT_EQ(Keys(hj), (std::vector<std::string>{"generated_at", "period", "summary",
                                                 "active_alerts", "total_alerts", "log_count",
                                                 "error_logs"}));
  EXPECT_EQ(hj["period"], "Last 24 hours");
  EXPECT_EQ(hj["active_alerts"], 2);
  // Only the three recent alerts fall inside the default 24 hours. Two of them are active.
  EXPECT_EQ(hj["total_alerts"], 3);
  EXPECT_EQ(hj["log_count"], 3);
  EXPECT_EQ(hj["error_logs"], 1);

  struct Period {
    const char* hours;
    const char* label;
  };
  // Empty, zero, negative and non-numeric hours all fall back to 24. 168 is named as seven days,
  // and every other value is written in hours, even 1.
  for (const auto& p : {Period{"", "Last 24 hours"}, Period{"0", "Last 24 hours"},
                        Period{"-5", "Last 24 hours"}, Period{"abc", "Last 24 hours"},
                        Period{"168", "Last 7 days"}, Period{"12", "Last 12 hours"},
                        Period{"1", "Last 1 hours"}}) {
    SCOPED_TRACE(p.hours);
    EXPECT_EQ(OJson::parse(Get(std::string("/api/reports/alerts?hours=") + p.hours).body)["period"],
              p.label);
  }

  auto aj = OJson::parse(Get("/api/reports/alerts").body);
  EXPECT_EQ(Keys(aj), (std::vector<std::string>{"generated_at", "period", "total", "by_level",
                                                 "by_status", "alerts"}));
  EXPECT_EQ(aj["total"], 3);
  EXPECT_EQ(aj["by_level"], (OJson{{"critical", 1}, {"warning", 2}}));
  // Enough hours to reach back past the fixed moment, so the old alert joins the total of 4.
  auto empty = OJson::parse(Get("/api/reports/alerts?hours=100000000").body);
  EXPECT_EQ(empty["total"], 4);

  auto lj = OJson::parse(Get("/api/reports/logs").body);
  EXPECT_EQ(Keys(lj), (std::vector<std::string>{"generated_at", "period", "total_logs",
                                                 "by_severity", "top_sources", "top_errors"}));
  EXPECT_EQ(lj["total_logs"], 3);
  // All three recent lines come from the single seeded source.
  EXPECT_EQ(lj["top_sources"], (OJson::array({{{"label", "syslog"}, {"count", 3}}})));

  auto csv = Get("/api/reports/alerts?format=csv").body;
  // The title containing a comma is quoted, the message is not, and value and threshold are
  // written with two decimals.
  EXPECT_NE(csv.find(",\"CPU, ERROR high\",cpu at 99%,85.50,80.00,"), std::string::npos) << csv;

  // The HTML report escapes <, > and the single quote, so the seeded markup appears only as text.
  auto page = Get("/api/reports/logs?format=html").body;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; failed"),
            std::string::npos)
      << page;
}

}  // namespace
