// The Alertmanager client against a real Alertmanager, and the syslog
// forwarder against a real rsyslogd, each started here on loopback with its
// own configuration and scratch directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "fleet/alertmanager.hpp"
#include "fleet/daemon.hpp"
#include "fleet/rsyslog.hpp"
#include "fleet/syslog.hpp"
#include "support/alert_fixtures.hpp"
#include "support/server_harness.hpp"
#include "util/process.hpp"

namespace {

using namespace std::chrono_literals;
using tvtest::Eventually;

// Writes text to path, replacing any file already there; used for the daemons' configuration
// files.
void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// ---- Alertmanager ----

TEST(AlertmanagerClient, BodyCarriesLabelsAnnotationsAndTimes) {
  // AlertmanagerBody returns a JSON array holding one alert. alertname comes from the alert's
  // metric, severity from its level, and instance from the argument. endsAt appears only when the
  // second argument is true; with ResolvedAt 600 s later, endsAt is ten minutes past startsAt.
  auto a = testsupport::WarningCPUAlert(7);
  auto open = nlohmann::json::parse(fleet::AlertmanagerBody(a, false, "web1"));
  ASSERT_TRUE(open.is_array());
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["labels"],
            (nlohmann::json{{"alertname", "cpu"}, {"severity", "warning"}, {"instance", "web1"}}));
  EXPECT_EQ(open[0]["annotations"]["summary"], "WARNING CPU Alert");
  EXPECT_EQ(open[0]["annotations"]["description"], "CPU is at 85.3% (threshold: 80.0%)");
  EXPECT_EQ(open[0]["startsAt"], "2023-11-14T22:13:20Z");
  EXPECT_FALSE(open[0].contains("endsAt"));
  a.ResolvedAt = util::Time::FromUTC(util::SysNanos(std::chrono::seconds(1700000600)));
  auto done = nlohmann::json::parse(fleet::AlertmanagerBody(a, true, "web1"));
  EXPECT_EQ(done[0]["endsAt"], "2023-11-14T22:23:20Z");
}

// AlertmanagerEndpoint accepts only http or https URLs with a host, no query and no space. It
// trims trailing slashes and appends /api/v2/alerts, and a refused URL gives an empty optional.
// RedactURL hides user and password behind *** and leaves a URL without them unchanged.
TEST(AlertmanagerClient, EndpointAndRedaction) {
  struct Case {
    const char* in;
    const char* want;  // "" when refused
  } cases[] = {
      {"http://am:9093", "http://am:9093/api/v2/alerts"},
      {"https://am.example/", "https://am.example/api/v2/alerts"},
      {"http://am:9093/prefix//", "http://am:9093/prefix/api/v2/alerts"},
      {"am:9093", ""},
      {"ftp://am", ""},
      {"http://", ""},
      {"http://:9093", ""},
      {"http://am:9093?x=1", ""},
      {"http://a m", ""},
  };
  for (const auto& c : cases) {
    auto ep = fleet::AlertmanagerEndpoint(c.in);
    EXPECT_EQ(ep.value_or(""), c.want) << c.in;
  }
  EXPECT_EQ(fleet::RedactURL("https://user:pw@am:9093/x"), "https://***@am:9093/x");
  EXPECT_EQ(fleet::RedactURL("http://am:9093"), "http://am:9093");
}

// FreePort gives a port nothing listens on, so every send fails, and Post returns at once. With a
// queue of two and the sender holding at most one, at least two of five posts are dropped. Every
// alert ends either as a failure after its two attempts or as a drop, hence the sum of 5, and no
// post succeeds.
TEST(AlertmanagerClient, ADeadPeerIsCountedAndNeverBlocksTheCaller) {
  fleet::Counters counters;
  fleet::AlertmanagerOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(tvtest::FreePort());
  o.instance = "web1";
  o.attempts = 2;
  o.retryDelay = 10ms;
  o.maxQueue = 2;
  fleet::AlertmanagerClient c(o, counters);
  for (int i = 0; i < 5; ++i) c.Post(testsupport::WarningCPUAlert(i), false);
  // The sender may hold one; the queue keeps two, the rest were dropped.
  EXPECT_GE(counters.alertmanagerDropped.load(), 2u);
  EXPECT_TRUE(Eventually([&] { return c.Pending() == 0; }, 10s));
  EXPECT_EQ(counters.alertmanagerPostFailures.load() + counters.alertmanagerDropped.load(), 5u);
  EXPECT_EQ(counters.alertmanagerPosts.load(), 0u);
  fleet::AlertmanagerOptions bad;
  bad.url = "alertmanager:9093";
  // A URL without a scheme makes the constructor throw.
  EXPECT_THROW(fleet::AlertmanagerClient(bad, counters), std::invalid_argument);
}

// Asks Alertmanager for its alert list and returns the first alert with alertname cpu and the
// given instance label. It returns null when none matches or the answer is not a JSON array.
nlohmann::json findAlert(int port, const std::string& instance) {
  auto r = tvtest::Request(port, "GET", "/api/v2/alerts");
  auto j = r.Json();
  if (!j.is_array()) return nullptr;
  for (const auto& a : j)
    if (a["labels"].value("instance", "") == instance && a["labels"].value("alertname", "") == "cpu")
      return a;
  return nullptr;
}

// Skips when neither binary name is on the path. The single receiver has no integrations, so
// alerts only sit in Alertmanager, and the one-second group timings keep the test short. The
// daemon's data and log go into the scratch directory.
TEST(AlertmanagerClient, ARealAlertmanagerReceivesAnAlertAndItsResolution) {
  auto am = util::LookPath("prometheus-alertmanager");
  if (!am) am = util::LookPath("alertmanager");
  if (!am) GTEST_SKIP() << "Alertmanager is not installed (Debian package prometheus-alertmanager)";
  tvtest::TempDir dir("torvane-alertmanager");
  writeFile(dir.Join("am.yml"),
            "route:\n  receiver: quiet\n  group_wait: 1s\n  group_interval: 1s\n"
            "receivers:\n  - name: quiet\n");
  int port = tvtest::FreePort();
  tvtest::Daemon d;
  ASSERT_TRUE(d.Start({*am, "--config.file=" + dir.Join("am.yml"), "--storage.path=" + dir.Join("data"),
                       "--web.listen-address=127.0.0.1:" + std::to_string(port),
                       "--cluster.listen-address="},
                      dir.Join("am.log")));
  // Polls until the readiness endpoint answers 200, since the daemon needs time to start.
  ASSERT_TRUE(Eventually([&] { return tvtest::Request(port, "GET", "/-/ready").status == 200; }, 20s))
      << d.Log();

  fleet::Counters counters;
  fleet::AlertmanagerOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(port);
  o.instance = "torvane-test-host";
  fleet::AlertmanagerClient c(o, counters);
  auto a = testsupport::WarningCPUAlert(11);
  // A current CreatedAt makes the alert start now rather than at the fixture's fixed time.
  a.CreatedAt = util::Time::NowUTC();
  c.Post(a, false);
  nlohmann::json got;
  ASSERT_TRUE(Eventually([&] { return !(got = findAlert(port, o.instance)).is_null(); }, 10s)) << d.Log();
  EXPECT_EQ(got["labels"]["severity"], "warning");
  EXPECT_EQ(got["annotations"]["description"], a.Message);
  EXPECT_EQ(got["status"]["state"], "active");

  a.Status = "resolved";
  a.ResolvedAt = util::Time::NowUTC();
  c.Post(a, true);
  // A resolved alert leaves the list of firing alerts.
  EXPECT_TRUE(Eventually([&] { return findAlert(port, o.instance).is_null(); }, 10s));
  // Both posts, the firing alert and its resolution, count as successful sends.
  EXPECT_TRUE(Eventually([&] { return counters.alertmanagerPosts.load() == 2; }, 5s));
  EXPECT_EQ(counters.alertmanagerPostFailures.load(), 0u);
}

// ---- rsyslog ----

using tvtest::Rsyslog;

// The harness's rsyslogd writes each received line as service|severity|hostname|message. The
// expected lines show error, warning and info mapped to severities 3, 4 and 6, and an empty
// service written as -. Short backoffs let the forwarder reconnect quickly once rsyslogd is back.
TEST(SyslogForwarder, ARealRsyslogReceivesLinesAlsoAfterARestart) {
  auto bin = util::LookPath("rsyslogd");
  if (!bin) GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";
  tvtest::TempDir dir("torvane-rsyslog");
  int port = tvtest::FreePort();
  Rsyslog rs(dir, *bin, port);
  ASSERT_TRUE(rs.Start()) << rs.Log();

  fleet::Counters counters;
  fleet::SyslogOptions o;
  o.target = {true, "127.0.0.1", port};
  o.hostname = "torvane-host";
  o.minBackoff = 20ms;
  o.maxBackoff = 100ms;
  fleet::SyslogForwarder fw(o, counters);
  auto now = util::Time::NowUTC();
  fw.Enqueue({now, "sshd", "error", "Failed password for root from 192.0.2.7 port 22"});
  fw.Enqueue({now, "nginx", "warning", "upstream timed out"});
  fw.Enqueue({now, "", "info", "a line without a service"});
  ASSERT_TRUE(Eventually([&] { return rs.Lines().size() >= 3; }, 10s)) << rs.Log();
  auto lines = rs.Lines();
  EXPECT_EQ(lines[0], "sshd|3|torvane-host|Failed password for root from 192.0.2.7 port 22");
  EXPECT_EQ(lines[1], "nginx|4|torvane-host|upstream timed out");
  EXPECT_EQ(lines[2], "-|6|torvane-host|a line without a service");

  // With rsyslogd stopped, the twenty lines must wait in the forwarder. The 300 ms pause spans
  // several 20–100 ms reconnect attempts before the restart.
  rs.Stop();
  for (int i = 0; i < 20; ++i) fw.Enqueue({util::Time::NowUTC(), "app", "info", "queued " + std::to_string(i)});
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(rs.Start()) << rs.Log();
  // All twenty queued lines must arrive after the first three and in order. None may be counted as
  // dropped, and 3 + 20 = 23 are counted as forwarded.
  ASSERT_TRUE(Eventually([&] { return rs.Lines().size() >= 23; }, 10s))
      << rs.Lines().size() << "\n" << rs.Log();
  lines = rs.Lines();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[3 + i], "app|6|torvane-host|queued " + std::to_string(i));
  EXPECT_EQ(counters.syslogDropped.load(), 0u);
  EXPECT_EQ(counters.syslogForwarded.load(), 23u);
}

}  // namespace
