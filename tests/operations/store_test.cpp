// The operations store over a real database file with seeded rows.
#include "operations/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "database/db.hpp"
#include "database/time_codec.hpp"
#include "metrics/store.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono;

// Each test gets a fresh temporary directory and database, with the operations store over its
// pool. Member order matters: dir_ and env_ come before db_, so the directory and the variable
// exist when Connect runs, and store_ follows db_ because it takes db_->SQL.
class OperationsStoreTest : public ::testing::Test {
 protected:
  // Seeds two log sources and keeps their ids; AddLog falls back to syslog_.
  void SetUp() override {
    auto c = db_->SQL->Acquire();
    c->Exec("INSERT INTO log_sources (name, type, path) VALUES ('syslog', 'syslog', '/var/log/syslog')");
    syslog_ = c->LastInsertId();
    c->Exec("INSERT INTO log_sources (name, type, path) VALUES ('auth', 'auth', '/var/log/auth.log')");
    auth_ = c->LastInsertId();
  }

  // Rule id, value 85.5 and threshold 80 are fixed. The instant is bound as util::Time, the same
  // type the store reads back.
  int64_t AddAlert(const util::Time& at, const std::string& level, const std::string& status,
                   const std::string& title, const std::string& message = "msg",
                   const std::string& metric = "cpu") {
    auto c = db_->SQL->Acquire();
    c->Exec(
        "INSERT INTO alerts (rule_id, metric, level, status, title, message, value, threshold, "
        "created_at) VALUES (2, ?, ?, ?, ?, ?, 85.5, 80, ?)",
        metric, level, status, title, message, at);
    return c->LastInsertId();
  }

  // A source of 0 means syslog_. An empty raw copies the message, so search tests can give raw a
  // different text.
  int64_t AddLog(const util::Time& at, const std::string& severity, const std::string& message,
                 int64_t source = 0, const std::string& raw = "") {
    auto c = db_->SQL->Acquire();
    c->Exec(
        "INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES (?, ?, ?, ?, ?)",
        source ? source : syslog_, at, severity, message, raw.empty() ? message : raw);
    return c->LastInsertId();
  }

  // Goes through the metrics store's own insert, so Correlate reads rows written the usual way.
  void AddSnapshot(const util::Time& at, double cpu, uint64_t memUsed, uint64_t memTotal) {
    models::MetricsSnapshot s;
    s.Timestamp = at.InUTC();
    s.CPUPercent = cpu;
    s.MemoryUsed = memUsed;
    s.MemoryTotal = memTotal;
    metrics::Store(db_->SQL).Insert(s);
  }

  // Counts back from now_, which is captured once, so every row of a test shares one reference
  // instant.
  util::Time Ago(nanoseconds d) const { return now_.Add(-d); }

  tvtest::TempDir dir_{"torvane-ops"};
  tvtest::ScopedEnv env_{{"ADMIN_PASSWORD", "Admin123!"}};
  std::unique_ptr<database::DB> db_ = database::DB::Connect(dir_.path());
  operations::Store store_{db_->SQL};
  util::Time now_ = util::Time::NowUTC();
  int64_t syslog_ = 0, auth_ = 0;
};

// The only row is an info log, and the timeline leaves such logs out.
TEST_F(OperationsStoreTest, EmptyTimeline) {
  AddLog(Ago(1min), "info", "calm");
  EXPECT_TRUE(store_.GetTimeline({}, "", "", 50).empty());
}

// In this data, info and debug logs are dropped, while alerts of every level and status are kept.
// Merged newest first, the order is L1 (5 min), A1 (10), L2 (20), A2 (30), L3 (40), A3 (50), and a
// limit of 4 keeps the first four. IDs carry a log- or alert- prefix. In JSON, source appears only
// on logs and metric only on alerts.
TEST_F(OperationsStoreTest, TimelineMergesNewestFirstAndLimits) {
  AddAlert(Ago(10min), "warning", "active", "A1");
  AddAlert(Ago(30min), "critical", "resolved", "A2");
  AddAlert(Ago(50min), "info", "active", "A3");
  AddLog(Ago(5min), "error", "L1");
  AddLog(Ago(20min), "warning", "L2");
  AddLog(Ago(40min), "critical", "L3");
  AddLog(Ago(1min), "info", "ignored");
  AddLog(Ago(2min), "debug", "ignored too");

  auto ev = store_.GetTimeline({}, "", "", 4);
  ASSERT_EQ(ev.size(), 4u);
  std::vector<std::string> titles;
  for (const auto& e : ev) titles.push_back(e.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"L1", "A1", "L2", "A2"}));
  EXPECT_EQ(ev[0].Type, "log");
  EXPECT_EQ(ev[0].ID.rfind("log-", 0), 0u);
  EXPECT_EQ(ev[0].Source, "syslog");
  EXPECT_EQ(ev[0].Metric, "");
  EXPECT_EQ(ev[1].Type, "alert");
  EXPECT_EQ(ev[1].ID.rfind("alert-", 0), 0u);
  EXPECT_EQ(ev[1].Severity, "warning");
  EXPECT_EQ(ev[1].Metric, "cpu");
  EXPECT_EQ(ev[1].Source, "");
  auto aj = models::ToJson(ev[1]);
  EXPECT_FALSE(aj.contains("source"));
  EXPECT_TRUE(aj.contains("metric"));
  auto lj = models::ToJson(ev[0]);
  EXPECT_TRUE(lj.contains("source"));
  EXPECT_FALSE(lj.contains("metric"));

  // 0 or less means 50: all six.
  EXPECT_EQ(store_.GetTimeline({}, "", "", 0).size(), 6u);
  EXPECT_EQ(store_.GetTimeline({}, "", "", -3).size(), 6u);
}

// The title is the message trimmed and then cut to 80 characters plus "..." when longer, so
// exactly 80 stays whole. Message keeps the full text.
TEST_F(OperationsStoreTest, TimelineTitles) {
  std::string m80(80, 'x'), m81(81, 'y');
  AddLog(Ago(1min), "error", m80);
  AddLog(Ago(2min), "error", m81);
  AddLog(Ago(3min), "error", "  \t" + m80 + " \n");
  auto ev = store_.GetTimeline({}, "", "", 10);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Title, m80);
  EXPECT_EQ(ev[1].Title, std::string(80, 'y') + "...");
  EXPECT_EQ(ev[1].Message, m81);
  EXPECT_EQ(ev[2].Title, m80);
}

// Bounds are compared as text against stored timestamps. A stamp that starts with a bare date
// sorts after that date, so a date used as the upper bound excludes that whole day, while as the
// lower bound it includes it.
TEST_F(OperationsStoreTest, TimelineBoundsAreText) {
  auto old = util::FromCivil({2024, 1, 14, 23, 0, 0, 0}, 0);
  auto day = util::FromCivil({2024, 1, 15, 8, 0, 0, 0}, 0);
  auto later = util::FromCivil({2024, 1, 16, 8, 0, 0, 0}, 0);
  AddAlert(old, "warning", "active", "old");
  AddAlert(day, "warning", "active", "day");
  AddLog(later, "error", "later");
  auto titles = [&](std::string_view from, std::string_view to) {
    std::vector<std::string> out;
    for (const auto& e : store_.GetTimeline({}, from, to, 50)) out.push_back(e.Title);
    return out;
  };
  EXPECT_EQ(titles("2024-01-15", ""), (std::vector<std::string>{"later", "day"}));
  EXPECT_EQ(titles("2024-01-15", "2024-01-16"), (std::vector<std::string>{"day"}));
  EXPECT_EQ(titles("", "2024-01-15"), (std::vector<std::string>{"old"}));
  // Text that would change the query is only a bound.
  EXPECT_TRUE(titles("z' OR '1'='1", "").empty());
  EXPECT_TRUE(titles("", "'); DROP TABLE alerts; --").empty());
  EXPECT_EQ(titles("", "").size(), 3u);
}

// Traced: ActiveAlerts is 4 because active and acknowledged count at any age, including the 25 h
// one. The critical count of 2 also takes that old alert, and the warning count of 1 leaves out
// the resolved one. Logs in the last day number 4; 2 of them count as critical, being error and
// critical but not warning.
TEST_F(OperationsStoreTest, Overview) {
  AddAlert(Ago(1h), "critical", "active", "c-active");
  AddAlert(Ago(2h), "warning", "acknowledged", "w-ack");
  AddAlert(Ago(3h), "warning", "resolved", "w-resolved");
  AddAlert(Ago(23h), "info", "active", "i-23h");
  AddAlert(Ago(25h), "critical", "active", "c-25h");
  AddLog(Ago(1h), "warning", "warn");
  AddLog(Ago(1h), "error", "err");
  AddLog(Ago(1h), "critical", "crit");
  AddLog(Ago(1h), "info", "info");
  AddLog(Ago(25h), "error", "old");

  // A null snapshot yields an empty health summary, and MonitoringActive echoes the boolean
  // argument.
  auto o = store_.GetOverview({}, nullptr, true);
  EXPECT_TRUE(o.HealthSummary.empty());
  EXPECT_TRUE(o.MonitoringActive);
  EXPECT_EQ(o.ActiveAlerts, 4);
  EXPECT_EQ(o.CriticalAlerts, 2);
  EXPECT_EQ(o.WarningAlerts, 1);
  EXPECT_EQ(o.LogsLast24h, 4);
  EXPECT_EQ(o.CriticalLogs24h, 2);
  std::vector<std::string> titles;
  for (const auto& e : o.RecentEvents) titles.push_back(e.Title);
  EXPECT_NE(std::find(titles.begin(), titles.end(), "i-23h"), titles.end());
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "c-25h"), titles.end());
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "old"), titles.end());
  EXPECT_EQ(o.RecentEvents.size(), 7u);  // 4 alerts and 3 log lines of the last day

  auto j = models::ToJson(o);
  EXPECT_TRUE(j["health_summary"].is_array());
  EXPECT_TRUE(j["recent_events"].is_array());

  // Twenty more error logs push past the cap of 15 recent events.
  for (int i = 0; i < 20; ++i) AddLog(Ago(minutes(i)), "error", "many");
  EXPECT_EQ(store_.GetOverview({}, nullptr, false).RecentEvents.size(), 15u);

  // A snapshot with CPU at 96 yields five summary rows, with CPU first and critical.
  models::MetricsSnapshot s;
  s.CPUPercent = 96;
  auto withSnap = store_.GetOverview({}, &s, false);
  ASSERT_EQ(withSnap.HealthSummary.size(), 5u);
  EXPECT_EQ(withSnap.HealthSummary[0].Status, "critical");
  EXPECT_FALSE(withSnap.MonitoringActive);
}

TEST_F(OperationsStoreTest, CorrelateAroundAMomentInAnotherZone) {
  // 10:00 UTC asked for as 12:00+02:00, window one hour: 09:30 to 10:30 UTC.
  auto base = util::FromCivil({2024, 3, 1, 10, 0, 0, 0}, 0);
  // The window is split evenly around the moment and includes both ends: rows at -30 and +30 min
  // are in, rows at -31 and +31 are out.
  AddSnapshot(base.Add(-29min), 85, 10, 100);
  AddSnapshot(base.Add(10min), 20, 99, 100);
  AddSnapshot(base.Add(-31min), 99, 10, 100);  // outside
  AddLog(base.Add(-30min), "info", "edge low");
  AddLog(base.Add(30min), "info", "edge high");
  AddLog(base.Add(31min), "info", "outside");
  AddAlert(base.Add(5min), "warning", "active", "inside");
  AddAlert(base.Add(-2h), "warning", "active", "outside");

  auto at = *util::ParseRFC3339("2024-03-01T12:00:00+02:00");
  auto r = store_.Correlate({}, at, 1h);
  EXPECT_EQ(r.Window, "1h0m0s");
  EXPECT_EQ(util::FormatRFC3339Nano(r.Timestamp), "2024-03-01T12:00:00+02:00");
  ASSERT_EQ(r.Metrics.size(), 2u);
  EXPECT_LT(r.Metrics[0].Timestamp, r.Metrics[1].Timestamp);  // oldest first
  ASSERT_EQ(r.Logs.size(), 2u);
  EXPECT_EQ(r.Logs[0].Message, "edge high");  // newest first
  EXPECT_EQ(r.Logs[0].SourceName, "syslog");
  ASSERT_EQ(r.Alerts.size(), 1u);
  EXPECT_EQ(r.Alerts[0].Title, "inside");
  EXPECT_EQ(r.SpikeMetric, "cpu");  // CPU 85 wins over memory 99

  // The same instant written in UTC selects the same rows, so the bounds follow the instant and
  // not the local clock text.
  auto utc = store_.Correlate({}, *util::ParseRFC3339("2024-03-01T10:00:00Z"), 1h);
  EXPECT_EQ(utc.Metrics.size(), r.Metrics.size());
  EXPECT_EQ(utc.Logs.size(), r.Logs.size());
  EXPECT_EQ(utc.Alerts.size(), r.Alerts.size());

  // Five minutes: one snapshot, no spike, no key.
  auto narrow = store_.Correlate({}, base.Add(10min), 5min);
  EXPECT_EQ(narrow.Window, "5m0s");
  EXPECT_EQ(narrow.Metrics.size(), 1u);
  EXPECT_EQ(narrow.SpikeMetric, "");
  EXPECT_FALSE(models::ToJson(narrow).contains("spike_metric"));
  EXPECT_TRUE(models::ToJson(narrow)["logs"].is_array());
}

// All 120 logs and 60 alerts fall within two minutes of base. Only the newest 100 logs, starting
// at l119, and 50 alerts come back.
TEST_F(OperationsStoreTest, CorrelateCapsLogsAndAlerts) {
  auto base = util::FromCivil({2024, 3, 1, 10, 0, 0, 0}, 0);
  for (int i = 0; i < 120; ++i) AddLog(base.Add(seconds(i)), "info", "l" + std::to_string(i));
  for (int i = 0; i < 60; ++i) AddAlert(base.Add(seconds(i)), "info", "active", "a");
  auto r = store_.Correlate({}, base, 1h);
  EXPECT_EQ(r.Logs.size(), 100u);
  EXPECT_EQ(r.Logs[0].Message, "l119");
  EXPECT_EQ(r.Alerts.size(), 50u);
}

// The search is a case-insensitive substring match: alert titles and messages, plus log messages
// or raw text, match "err". Total is alerts plus logs.
TEST_F(OperationsStoreTest, GlobalSearch) {
  AddAlert(Ago(1min), "critical", "active", "DISK ERROR", "disk");
  AddAlert(Ago(2min), "warning", "active", "calm", "no match here");
  AddLog(Ago(1min), "info", "an error happened");
  AddLog(Ago(2min), "info", "axb", 0, "raw axb");
  AddLog(Ago(3min), "info", "message", auth_, "raw line with Err inside");

  auto r = store_.GlobalSearch({}, "err", 20);
  ASSERT_EQ(r.Alerts.size(), 1u);
  EXPECT_EQ(r.Alerts[0].Title, "DISK ERROR");
  EXPECT_EQ(r.Logs.size(), 2u);
  EXPECT_EQ(r.Total, 3);

  // An underscore acts as a one-character wildcard, so "a_b" matches "axb".
  auto w = store_.GlobalSearch({}, "a_b", 20);
  ASSERT_EQ(w.Logs.size(), 1u);
  EXPECT_EQ(w.Logs[0].Message, "axb");

  auto all = store_.GlobalSearch({}, "%", 0);  // limit below 1 means 20
  EXPECT_EQ(all.Alerts.size(), 2u);
  EXPECT_EQ(all.Logs.size(), 3u);
  EXPECT_EQ(all.Total, 5);
  // The limit applies to each kind separately: with 1, one alert plus one log gives a total of 2.
  EXPECT_EQ(store_.GlobalSearch({}, "%", 1).Total, 2);

  EXPECT_EQ(store_.GlobalSearch({}, "' OR '1'='1", 20).Total, 0);
}

// Rows whose timestamp cannot be read are skipped instead of failing the query. A log whose source
// id has no row is not returned.
TEST_F(OperationsStoreTest, UnreadableRowsAreSkipped) {
  AddAlert(Ago(1min), "warning", "active", "good");
  {
    auto c = db_->SQL->Acquire();
    c->Exec(
        "INSERT INTO alerts (rule_id, metric, level, status, title, message, value, threshold, "
        "created_at) VALUES (2, 'cpu', 'warning', 'active', 'bad time', 'm', 1, 1, 'not a time')");
    c->Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES (?, "
            "'garbage', 'error', 'bad time', 'bad')",
            syslog_);
    // A line whose source is gone (removed while the keys were not checked)
    // is not found.
    c->ExecScript("PRAGMA foreign_keys = OFF");
    c->Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES (9999, ?, "
            "'error', 'orphan time', 'orphan')",
            Ago(1min));
    c->ExecScript("PRAGMA foreign_keys = ON");
  }
  AddLog(Ago(1min), "error", "good time");
  // Of the rows containing "time", only "good time" survives. The "bad time" rows are unreadable
  // and "orphan time" has no source.
  auto s = store_.GlobalSearch({}, "time", 20);
  EXPECT_EQ(s.Logs.size(), 1u);
  EXPECT_EQ(s.Alerts.size(), 0u);
  auto g = store_.GlobalSearch({}, "good", 20);
  EXPECT_EQ(g.Alerts.size(), 1u);
  // Two rows remain: the good alert and the "good time" error log.
  EXPECT_EQ(store_.GetTimeline({}, "", "", 50).size(), 2u);
}

// Once the pool is closed, every call answers with empty lists or zero counts and raises no error.
TEST_F(OperationsStoreTest, ClosedPoolAnswersEmpty) {
  AddAlert(Ago(1min), "warning", "active", "x");
  db_->SQL->Close();
  EXPECT_TRUE(store_.GetTimeline({}, "", "", 10).empty());
  auto o = store_.GetOverview({}, nullptr, true);
  EXPECT_EQ(o.ActiveAlerts, 0);
  EXPECT_TRUE(store_.Correlate({}, now_, 5min).Alerts.empty());
  EXPECT_EQ(store_.GlobalSearch({}, "x", 10).Total, 0);
  EXPECT_EQ(store_.GenerateAlertReport({}, 24).Total, 0);
  EXPECT_EQ(store_.GenerateLogReport({}, 24).TotalLogs, 0);
  EXPECT_EQ(store_.GenerateHealthReport({}, 24, nullptr).ActiveAlerts, 0);
}

TEST_F(OperationsStoreTest, AlertReport) {
  // One alert per minute over 600 minutes, all within the day. Every third is critical, so 200,
  // and every second is active, so 300.
  for (int i = 0; i < 600; ++i)
    AddAlert(Ago(minutes(i)), i % 3 == 0 ? "critical" : "warning",
             i % 2 == 0 ? "active" : "resolved", "a" + std::to_string(i));
  AddAlert(Ago(30h), "info", "active", "outside");
  auto r = store_.GenerateAlertReport({}, 24);
  EXPECT_EQ(r.Period, "Last 24 hours");
  EXPECT_EQ(r.Total, 600);
  // Total counts all 600 while the list stops at 500, newest first.
  ASSERT_EQ(r.Alerts.size(), 500u);
  EXPECT_EQ(r.Alerts[0].Title, "a0");
  EXPECT_EQ(r.ByLevel, (models::CountMap{{"critical", 200}, {"warning", 400}}));
  EXPECT_EQ(r.ByStatus, (models::CountMap{{"active", 300}, {"resolved", 300}}));
  // The 48-hour window adds the 30-hour-old alert.
  EXPECT_EQ(store_.GenerateAlertReport({}, 48).Total, 601);
  EXPECT_EQ(store_.GenerateAlertReport({}, 1).Period, "Last 1 hours");
}

TEST_F(OperationsStoreTest, LogAndHealthReports) {
  std::string longMsg(150, 'e');
  AddLog(Ago(1min), "error", longMsg);
  AddLog(Ago(2min), "critical", longMsg);
  AddLog(Ago(3min), "error", "short");
  AddLog(Ago(4min), "info", "fine", auth_);
  AddLog(Ago(30h), "error", "old");
  {
    // A second source named like the first counts with it.
    auto c = db_->SQL->Acquire();
    c->Exec("INSERT INTO log_sources (name, type, path) VALUES ('syslog', 'syslog', '/tmp/other')");
    int64_t twin = c->LastInsertId();
    c->Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES (?, ?, 'info', "
            "'twin', 'twin')",
            twin, Ago(1min));
  }
  AddAlert(Ago(1h), "warning", "active", "open");
  AddAlert(Ago(30h), "warning", "acknowledged", "old open");
  AddAlert(Ago(2h), "warning", "resolved", "closed");

  // Five lines fall in the day, the twin included. Sources are grouped by name, so syslog reaches
  // 4 and auth has 1.
  auto r = store_.GenerateLogReport({}, 24);
  EXPECT_EQ(r.TotalLogs, 5);
  EXPECT_EQ(r.BySeverity, (models::CountMap{{"critical", 1}, {"error", 2}, {"info", 2}}));
  ASSERT_EQ(r.TopSources.size(), 2u);
  EXPECT_EQ(r.TopSources[0].Label, "syslog");
  EXPECT_EQ(r.TopSources[0].Count, 4);
  EXPECT_EQ(r.TopSources[1].Label, "auth");
  ASSERT_EQ(r.TopErrors.size(), 2u);
  // The error and the critical line share one long message. After the cut to 100 characters plus
  // "...", they count as one entry of 2.
  EXPECT_EQ(r.TopErrors[0].Label, std::string(100, 'e') + "...");
  EXPECT_EQ(r.TopErrors[0].Count, 2);
  EXPECT_EQ(r.TopErrors[1].Label, "short");

  auto h = store_.GenerateHealthReport({}, 24, nullptr);
  EXPECT_TRUE(h.Summary.empty());
  // Active and acknowledged alerts count at any age. The period total takes only "open" and
  // "closed", and ErrorLogs counts error and critical lines: 3.
  EXPECT_EQ(h.ActiveAlerts, 2);  // any age
  EXPECT_EQ(h.TotalAlerts, 2);
  EXPECT_EQ(h.LogCount, 5);
  EXPECT_EQ(h.ErrorLogs, 3);
  EXPECT_EQ(h.GeneratedAt.offset, 0);
}

// Top sources over many sources, some sharing a name, with equal totals and
// lines outside the period: the same rows, in the same order, as counting
// line by line joined to the source names.
TEST_F(OperationsStoreTest, LogReportTopSourcesEqualLineByLineCounts) {
  {
    // Thirty sources share 13 names. Source i gets 1+(i*7)%6 lines at 1 to 6 hours ago, so i=1
    // gets 2, and i%4 lines at 30 h or more, which only the weekly window reaches.
    auto c = db_->SQL->Acquire();
    for (int i = 0; i < 30; ++i) {
      c->Exec("INSERT INTO log_sources (name, type, path) VALUES (?, 'syslog', ?)",
              "name" + std::to_string(i % 13), "/src/" + std::to_string(i));
      int64_t id = c->LastInsertId();
      // 1..6 lines inside the day (many equal totals), some older ones.
      for (int k = 0; k < 1 + (i * 7) % 6; ++k)
        c->Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES "
                "(?, ?, 'info', 'm', 'r')",
                id, Ago(hours(1 + k)));
      for (int k = 0; k < i % 4; ++k)
        c->Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES "
                "(?, ?, 'info', 'm', 'r')",
                id, Ago(hours(30 + k)));
    }
  }
  AddLog(Ago(2h), "error", "e", auth_);
  // The reference query groups by source name and sorts by count, descending, up to 10 rows.
  auto lineByLine = [&](int64_t hrs) {
    std::vector<std::pair<std::string, int64_t>> out;
    auto c = db_->SQL->Acquire();
    auto st = c->Prepare(
        "SELECT s.name, COUNT(*) FROM logs l JOIN log_sources s ON s.id = l.source_id WHERE "
        "l.timestamp >= ? GROUP BY s.name ORDER BY COUNT(*) DESC LIMIT 10");
    st.Bind(Ago(hours(hrs)));
    while (st.Step()) out.emplace_back(st.Text(0), st.Int64(1));
    return out;
  };
  for (int64_t hrs : {24, 24 * 7}) {
    auto r = store_.GenerateLogReport({}, hrs);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& b : r.TopSources) got.emplace_back(b.Label, b.Count);
    auto want = lineByLine(hrs);
    // Ten reference rows make sure the limit of 10 actually cuts the list.
    ASSERT_EQ(want.size(), 10u) << hrs;
    EXPECT_EQ(got, want) << hrs;
  }
}

}  // namespace
