// The Prometheus text writer, the registry, the counters and the helpers
// that turn the host's records into samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleet/counters.hpp"
#include "fleet/exposition.hpp"
#include "fleet/host_metrics.hpp"
#include "handlers/prometheus_handler.hpp"
#include "http/middleware.hpp"
#include "support/alert_fixtures.hpp"

namespace {

using fleet::Exposition;
using fleet::Labels;
using fleet::MetricType;

// AppendValue appends the Prometheus text form of a double. Integral values print without a
// decimal point, even 17179869184 (2^34). Very large or very small values switch to exponent form
// with a sign and two exponent digits, as 1e+21 and 1.5e-07 show. NaN and the infinities use the
// exposition spellings NaN, +Inf and -Inf.
TEST(ExpositionValue, NumbersAndSpecialValues) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {17179869184.0, "17179869184"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    fleet::AppendValue(out, c.v);
    EXPECT_EQ(out, c.want) << "value " << c.v;
    // Every printed value except NaN must parse back to the very same double, so values like 0.1
    // or 17179869184 lose no digits. NaN is left out because it never compares equal to itself.
    if (!std::isnan(c.v)) {
      EXPECT_EQ(std::stod(out == "+Inf" ? "inf" : out), c.v);
    }
  }
}

// Label values escape backslash, double quote and newline. HELP text escapes only backslash and
// newline and keeps quotes as they are, and tabs pass through in both. Valid UTF-8 is copied
// unchanged. Each byte that cannot start or finish a valid sequence becomes the three-byte UTF-8
// replacement character: the stray 0xFF, the lead byte cut off at the end, and both bytes of the
// overlong pair, which is why that case yields two replacements.
TEST(ExpositionEscape, LabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"tab\there", "tab\there", "tab\there"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte", "bad\xEF\xBF\xBD" "byte"},
      {"cut\xC3", "cut\xEF\xBF\xBD", "cut\xEF\xBF\xBD"},
      {"overlong\xC0\xAF", "overlong\xEF\xBF\xBD\xEF\xBF\xBD", "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string l, h;
    fleet::AppendLabelValue(l, c.in);
    fleet::AppendHelp(h, c.in);
    EXPECT_EQ(l, c.label) << "label of " << c.in;
    EXPECT_EQ(h, c.help) << "help of " << c.in;
  }
}

// ValidMetricName accepts colons and a leading underscore or colon. ValidLabelName refuses any
// colon and any name starting with two underscores, as "__name__" shows. Both refuse an empty
// name, a leading digit, spaces, dashes and non-ASCII bytes.
TEST(ExpositionNames, ValidAndInvalid) {
  struct Case {
    const char* name;
    bool metric, label;
  } cases[] = {
      {"up", true, true},
      {"torvane_memory_total_bytes", true, true},
      {"a:b", true, false},
      {":x", true, false},
      {"_x", true, true},
      {"__name__", true, false},
      {"9lives", false, false},
      {"", false, false},
      {"has space", false, false},
      {"dash-ed", false, false},
      {"caf\xC3\xA9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fleet::ValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(fleet::ValidLabelName(c.name), c.label) << c.name;
  }
}

// Text writes each family once, with HELP and TYPE before its samples, in name order regardless of
// insertion order: zeta was added first but comes last. Within a family the samples are ordered by
// their label text, so mysql precedes nginx, and labels are printed sorted by name. Families
// counts distinct names: alpha, events_total, multi and zeta make 4.
TEST(Exposition, FamiliesOnceSortedWithStableSamples) {
  Exposition e;
  e.Gauge("zeta", "Last family.", 1);
  EXPECT_TRUE(e.Gauge("alpha", "Per app.", 2, {{"app", "nginx"}}));
  e.Gauge("alpha", "Per app.", 3, {{"app", "mysql"}});
  // Label order does not matter; a second sample with the same labels replaces the first.
  e.Gauge("multi", "Two labels.", 1, {{"b", "2"}, {"a", "1"}});
  // After sorting, {a=1,b=2} equals the label set of the line before, so 5 replaces 1 and only one
  // multi sample is written.
  e.Gauge("multi", "Two labels.", 5, {{"a", "1"}, {"b", "2"}});
  // The largest uint64 value is beyond what a double holds exactly, and the expected text requires
  // every one of its digits to survive.
  e.Counter("events_total", "Events.", 18446744073709551615ull);
  const std::string want =
      "# HELP alpha Per app.\n"
      "# TYPE alpha gauge\n"
      "alpha{app=\"mysql\"} 3\n"
      "alpha{app=\"nginx\"} 2\n"
      "# HELP events_total Events.\n"
      "# TYPE events_total counter\n"
      "events_total 18446744073709551615\n"
      "# HELP multi Two labels.\n"
      "# TYPE multi gauge\n"
      "multi{a=\"1\",b=\"2\"} 5\n"
      "# HELP zeta Last family.\n"
      "# TYPE zeta gauge\n"
      "zeta 1\n";
  EXPECT_EQ(e.Text(), want);
  EXPECT_EQ(e.Families(), 4u);
}

// Each refused call returns false and adds nothing, so no x family appears and good keeps its one
// sample of 1. Refusals cover a type change for an existing name, an invalid metric or label name,
// a label name starting with two underscores, and one label name given twice even with different
// values.
TEST(Exposition, RefusesWhatWouldBreakTheAnswer) {
  Exposition e;
  EXPECT_TRUE(e.Gauge("good", "Help.", 1));
  // Add takes the type explicitly; here it asks for counter on a name already holding a gauge.
  EXPECT_FALSE(e.Add("good", "Help.", MetricType::Counter, {}, 2)) << "type conflict";
  EXPECT_FALSE(e.Gauge("bad name", "Help.", 1));
  EXPECT_FALSE(e.Gauge("x", "Help.", 1, {{"bad-label", "v"}}));
  EXPECT_FALSE(e.Gauge("x", "Help.", 1, {{"__reserved", "v"}}));
  EXPECT_FALSE(e.Gauge("x", "Help.", 1, {{"a", "1"}, {"a", "2"}})) << "label twice";
  EXPECT_EQ(e.Text(), "# HELP good Help.\n# TYPE good gauge\ngood 1\n");
}

// The help string's newline and backslash become \n and \\. The label value also has its quotes
// escaped, so a value with backslashes, quotes and a trailing newline still fits on one sample
// line.
TEST(Exposition, EscapesInsideTheText) {
  Exposition e;
  e.Gauge("m", "Line one\nand \\ two.", 1, {{"path", "C:\\x \"q\"\n"}});
  EXPECT_EQ(e.Text(),
            "# HELP m Line one\\nand \\\\ two.\n# TYPE m gauge\n"
            "m{path=\"C:\\\\x \\\"q\\\"\\n\"} 1\n");
}

// Render runs every registered collector against one Exposition. The samples a collector wrote
// before throwing are kept, and the collector registered after it still runs, so one failing
// source does not empty the scrape. The test checks only that each expected line is present, not
// where.
TEST(Registry, RunsCollectorsInOrderAndSurvivesAThrowingOne) {
  fleet::Registry r;
  r.Register("a", [](Exposition& e) { e.Gauge("first", "A.", 1); });
  r.Register("boom", [](Exposition& e) {
    e.Gauge("partial", "Written before the failure.", 7);
    throw std::runtime_error("store gone");
  });
  r.Register("b", [](Exposition& e) { e.Gauge("second", "B.", 2); });
  // Registering under an existing name replaces that collector, so its later value 10 is the one
  // expected.
  r.Register("a", [](Exposition& e) { e.Gauge("first", "A.", 10); });  // replaces
  std::string text = r.Render();
  EXPECT_NE(text.find("first 10\n"), std::string::npos) << text;
  EXPECT_NE(text.find("second 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("partial 7\n"), std::string::npos) << text;
}

// WriteTo writes every counter, including ones never touched, which appear as 0. Ingested lines
// are summed per source and source id (40 + 2 = 42 for id 3). Notification sends are split by
// result (one success, two failures). Label values are escaped, as the quotes in the nginx source
// show.
TEST(Counters, EveryCounterIsWrittenWithItsLabels) {
  fleet::Counters c;
  c.LogLinesIngested(3, "nginx \"access\"", 40);
  c.LogLinesIngested(3, "nginx \"access\"", 2);
  c.LogLinesIngested(1, "syslog", 5);
  c.NotificationSent("email", true);
  c.NotificationSent("email", false);
  c.NotificationSent("email", false);
  // logLinesCut and syslogDropped are fields incremented directly rather than through a method.
  c.logLinesCut += 4;
  c.syslogDropped += 9;
  Exposition e;
  c.WriteTo(e);
  std::string t = e.Text();
  for (const char* want : {
           "torvane_log_lines_ingested_total{source=\"nginx \\\"access\\\"\",source_id=\"3\"} 42\n",
           "torvane_log_lines_ingested_total{source=\"syslog\",source_id=\"1\"} 5\n",
           "torvane_notification_sends_total{channel=\"email\",result=\"failure\"} 2\n",
           "torvane_notification_sends_total{channel=\"email\",result=\"success\"} 1\n",
           "torvane_log_lines_cut_total 4\n",
           "torvane_log_lines_dropped_total 0\n",
           "torvane_firewall_apply_failures_total 0\n",
           "torvane_alertmanager_post_failures_total 0\n",
           "torvane_syslog_forwarded_total 0\n",
           "torvane_syslog_dropped_total 9\n",
           "# TYPE torvane_syslog_dropped_total counter\n",
       })
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
}

// WriteSnapshot converts to base units: 37.5 CPU percent becomes the ratio 0.375, and 8 << 30 and
// 3 << 30 bytes print as 8589934592 and 3221225472. A timestamp of 1700000000500 ms becomes
// 1700000000.5 seconds. A filesystem sample for the root mountpoint is written with size 0 even
// though the snapshot sets no filesystem figures.
TEST(HostMetrics, SnapshotInBaseUnits) {
  models::MetricsSnapshot s;
  s.CPUPercent = 37.5;
  s.MemoryTotal = 8ull << 30;
  s.MemoryUsed = 3ull << 30;
  s.DiskReadBytes = 123456789012ull;
  s.Load1 = 0.25;
  s.UptimeSeconds = 3600;
  s.ProcessesCount = 212;
  s.Timestamp = util::Time::FromUTC(util::SysNanos(std::chrono::milliseconds(1700000000500)));
  Exposition e;
  fleet::WriteSnapshot(e, s);
  std::string t = e.Text();
  for (const char* want : {"torvane_cpu_usage_ratio 0.375\n", "torvane_memory_total_bytes 8589934592\n",
                           "torvane_memory_used_bytes 3221225472\n",
                           "torvane_disk_read_bytes_total 123456789012\n", "torvane_load1 0.25\n",
                           "torvane_uptime_seconds 3600\n", "torvane_processes 212\n",
                           "torvane_filesystem_size_bytes{mountpoint=\"/\"} 0\n",
                           "torvane_snapshot_timestamp_seconds 1700000000.5\n"})
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  // Temperature is left out while unset and written once it has a value; a second Exposition keeps
  // the first run's samples from mixing in.
  EXPECT_EQ(t.find("torvane_temperature_celsius"), std::string::npos) << "absent temperature";
  s.Temperature = 52.0;
  Exposition e2;
  fleet::WriteSnapshot(e2, s);
  EXPECT_NE(e2.Text().find("torvane_temperature_celsius 52\n"), std::string::npos);
}

// Eighty applications go in, with CPU falling from 80 % to 1 %, and only fifty per-app samples
// come out. app0, at 80 %, is written as ratio 0.8, and app50 onward, the lowest CPU here, are
// absent.
TEST(HostMetrics, ApplicationsBoundedToTheTop50) {
  std::vector<models::ApplicationUsage> apps;
  for (int i = 0; i < 80; ++i) {
    models::ApplicationUsage a;
    a.Name = "app" + std::to_string(i);
    a.CPUPercent = 80 - i;
    a.ProcessCount = 1;
    apps.push_back(a);
  }
  Exposition e;
  fleet::WriteApplications(e, apps);
  std::string t = e.Text();
  size_t n = 0;
  // Each hit restarts the search one character further on, so every occurrence of the per-app
  // series is counted once.
  for (size_t p = t.find("torvane_app_processes{"); p != std::string::npos;
       p = t.find("torvane_app_processes{", p + 1))
    ++n;
  EXPECT_EQ(n, 50u);
  EXPECT_NE(t.find("torvane_app_cpu_usage_ratio{app=\"app0\"} 0.8\n"), std::string::npos);
  EXPECT_EQ(t.find("app=\"app50\""), std::string::npos);
}

// WriteOpenAlerts counts every alert whose status is not resolved, so an acknowledged one stays
// open, and groups them by metric and severity. a and b give cpu/warning 2, c gives ram/critical
// 1, and the resolved alert adds nothing.
TEST(HostMetrics, OpenAlertsBySeverityAndMetric) {
  auto a = testsupport::WarningCPUAlert(1);
  auto b = testsupport::WarningCPUAlert(2);
  b.Status = "acknowledged";
  auto c = testsupport::WarningCPUAlert(3);
  c.Level = "critical";
  c.Metric = "ram";
  auto resolved = testsupport::WarningCPUAlert(4);
  resolved.Status = "resolved";
  Exposition e;
  fleet::WriteOpenAlerts(e, {a, b, c, resolved});
  EXPECT_EQ(e.Text(),
            "# HELP torvane_alerts_open Open alerts, per severity and metric.\n"
            "# TYPE torvane_alerts_open gauge\n"
            "torvane_alerts_open{metric=\"cpu\",severity=\"warning\"} 2\n"
            "torvane_alerts_open{metric=\"ram\",severity=\"critical\"} 1\n");
}

// ParseSelfStat splits a /proc/<pid>/stat line whose command name sits in parentheses and may
// itself hold spaces and ')' characters. "(a b) c)" still yields the right fields, so the fields
// must be read after the last ')'. Too few fields, no parenthesis or empty input give an empty
// result.
TEST(ProcessStats, ParsesStatWithAwkwardCommandNames) {
  // proc(5): fields 14/15 utime/stime, 22 starttime, 23 vsize, 24 rss.
  const std::string tail =
      " S 1 1234 1234 0 -1 4194560 500 0 0 0 250 125 0 0 20 0 7 0 98765 123456789 4321 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  for (std::string name : {"(torvane-monitor)", "(a b) c)", "()"}) {
    auto s = fleet::ParseSelfStat("4242 " + name + tail);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->utime, 250u);
    EXPECT_EQ(s->stime, 125u);
    EXPECT_EQ(s->startTicks, 98765u);
    EXPECT_EQ(s->vsize, 123456789u);
    EXPECT_EQ(s->rssPages, 4321u);
  }
  EXPECT_FALSE(fleet::ParseSelfStat("4242 (short) S 1 2 3"));
  EXPECT_FALSE(fleet::ParseSelfStat("no parenthesis at all"));
  EXPECT_FALSE(fleet::ParseSelfStat(""));
}

// ParseBootTime takes the number on the btime line of /proc/stat text and yields nothing when that
// line is absent or not numeric. ReadProcessStats then reads this test process itself. It must
// report resident memory, at least the three standard descriptors, a descriptor limit, and a start
// time within the past year and at most a second ahead of now.
TEST(ProcessStats, BootTimeAndTheLiveProcess) {
  EXPECT_EQ(fleet::ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"),
            1700000000u);
  EXPECT_FALSE(fleet::ParseBootTime("cpu 1 2 3\n"));
  EXPECT_FALSE(fleet::ParseBootTime("btime soon\n"));

  auto p = fleet::ReadProcessStats();
  ASSERT_TRUE(p);
  EXPECT_GT(p->residentBytes, 0u);
  EXPECT_GE(p->openFds, 3u);
  EXPECT_GT(p->maxFds, 0u);
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(p->startTimeSeconds, now - 24 * 3600.0 * 365);
  EXPECT_LE(p->startTimeSeconds, now + 1);
  Exposition e;
  fleet::WriteProcessStats(e, *p);
  std::string t = e.Text();
  for (const char* want : {"# TYPE process_cpu_seconds_total counter\n", "process_resident_memory_bytes ",
                           "process_open_fds ", "process_max_fds ", "process_start_time_seconds "})
    EXPECT_NE(t.find(want), std::string::npos) << want;
  // A proc root that does not exist gives an empty result.
  EXPECT_FALSE(fleet::ReadProcessStats("/nonexistent-proc-root"));
}

// AppUsageCache takes the current time as an argument to Get, so no real waiting is needed. The
// source runs on the first call, and at 4 s the cached list comes back. At exactly the 5 s age the
// list is fetched again, giving n2 and two calls in all.
TEST(AppUsageCache, AsksTheSourceAtMostOncePerAge) {
  int calls = 0;
  fleet::AppUsageCache cache(
      [&] {
        ++calls;
        models::ApplicationUsage a;
        a.Name = "n" + std::to_string(calls);
        return std::vector<models::ApplicationUsage>{a};
      },
      std::chrono::seconds(5));
  auto t0 = fleet::AppUsageCache::Clock::time_point(std::chrono::hours(1));
  EXPECT_EQ(cache.Get(t0)[0].Name, "n1");
  EXPECT_EQ(cache.Get(t0 + std::chrono::seconds(4))[0].Name, "n1");
  EXPECT_EQ(cache.Get(t0 + std::chrono::seconds(5))[0].Name, "n2");
  EXPECT_EQ(calls, 2);
}

// TokenEquals is true only for identical texts: a change of case, a prefix, a longer text and an
// empty one are all refused.
TEST(MetricsToken, ComparesWholeTexts) {
  EXPECT_TRUE(handlers::TokenEquals("s3cret-token", "s3cret-token"));
  EXPECT_FALSE(handlers::TokenEquals("s3cret-tokeN", "s3cret-token"));
  EXPECT_FALSE(handlers::TokenEquals("s3cret", "s3cret-token"));
  EXPECT_FALSE(handlers::TokenEquals("s3cret-token-and-more", "s3cret-token"));
  EXPECT_FALSE(handlers::TokenEquals("", "s3cret-token"));
}

// The limiter refills one token per minute with a burst of three. OwnBucket gives requests to
// exactly /metrics a bucket separate from all other paths, still kept per peer address.
TEST(RateLimiterOwnBucket, ScrapesAndConsoleDoNotShareTokens) {
  http::RateLimiter limiter(1.0 / 60.0, 3);  // three at once, then one a minute
  limiter.OwnBucket("/metrics");
  auto mw = limiter.Handler();
  // call reports 200 when the middleware lets the request through, and otherwise the status it set
  // on the response.
  auto call = [&](const std::string& ip, const std::string& path) {
    http::Request req;
    req.peerIP = ip;
    req.path = path;
    http::Response res;
    return mw(req, res) ? 200 : res.status;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("10.0.0.1", "/api/health"), 200);
  EXPECT_EQ(call("10.0.0.1", "/api/health"), 429);
  // The console's bucket is empty; the scraper's is not.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("10.0.0.1", "/metrics"), 200) << i;
  EXPECT_EQ(call("10.0.0.1", "/metrics"), 429) << "the scraper's bucket is limited too";
  EXPECT_EQ(call("10.0.0.2", "/metrics"), 200) << "per address";
  // Only the exact path has the bucket of its own.
  EXPECT_EQ(call("10.0.0.1", "/metrics/"), 429);
}

}  // namespace
