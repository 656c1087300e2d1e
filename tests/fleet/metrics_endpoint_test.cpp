// GET /metrics against the real server: off without a token, 401 for
// anyone without it, the exposition for the scraper, accepted by promtool;
// and a real Prometheus scraping it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/daemon.hpp"
#include "support/server_harness.hpp"
#include "util/process.hpp"

namespace {

using namespace std::chrono_literals;
using tvtest::Bearer;
using tvtest::Eventually;
using tvtest::ServerProcess;

// The same token is given to the server as METRICS_TOKEN and sent by the scraper as its bearer.
constexpr const char* kToken = "scrape-token-0123456789";

// Without METRICS_TOKEN the route answers 404 "not found" whether or not a bearer is sent.
TEST(MetricsEndpoint, OffWithoutAToken) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  auto r = srv.Get("/metrics", Bearer(kToken));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "not found");
  r = srv.Get("/metrics");
  EXPECT_EQ(r.status, 404);
}

// With a token set, every request lacking exactly "Bearer <token>" gets 401 unauthorized and no
// torvane_ samples in the body. The scheme is matched case-sensitively, Basic is refused, and a
// console sign-in token does not work in its place.
TEST(MetricsEndpoint, OnlyTheBearerOfTheTokenGetsIt) {
  ServerProcess srv({{"METRICS_TOKEN", kToken}});
  ASSERT_TRUE(srv.Start());
  struct Case {
    const char* name;
    tvtest::Headers headers;
  } refused[] = {
      {"no header", {}},
      {"wrong token", Bearer("scrape-token-012345678X")},
      {"prefix of the token", Bearer("scrape-token")},
      {"lower-case scheme", {{"Authorization", std::string("bearer ") + kToken}}},
      {"basic scheme", {{"Authorization", std::string("Basic ") + kToken}}},
      {"empty bearer", {{"Authorization", "Bearer "}}},
      {"sign-in token instead", Bearer(srv.Login())},
  };
  for (const auto& c : refused) {
    auto r = srv.Get("/metrics", c.headers);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.Error(), "unauthorized") << c.name;
    EXPECT_EQ(r.body.find("torvane_"), std::string::npos) << c.name;
  }

  tvtest::HttpResponse r;
  // The first sample comes a second after start.
  ASSERT_TRUE(Eventually(
      [&] {
        r = srv.Get("/metrics", Bearer(kToken));
        return r.status == 200 && r.body.find("torvane_memory_total_bytes ") != std::string::npos;
      },
      5s))
      << r.status << " " << r.body;
  // The content type must begin with text/plain; version=0.0.4: rfind from position 0 returns 0
  // only for a prefix match.
  EXPECT_EQ(r.Header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u) << r.Header("Content-Type");
  // A leading newline makes a name match only at the start of a line, not as the tail of another
  // metric's name.
  for (const char* want :
       {"# TYPE process_cpu_seconds_total counter\n", "\nprocess_resident_memory_bytes ",
        "\nprocess_open_fds ", "\nprocess_max_fds ", "\nprocess_start_time_seconds ",
        "\ntorvane_cpu_usage_ratio ", "# TYPE torvane_network_receive_bytes_total counter\n",
        "\ntorvane_stream_clients{stream=\"metrics\"} 0\n", "\ntorvane_syslog_dropped_total 0\n",
        "\ntorvane_monitoring_enabled 1\n"})
    EXPECT_NE(r.body.find(want), std::string::npos) << want;

  // promtool check metrics reads the body on stdin. With stderr merged, any lint finding lands in
  // out, so an empty out means none.
  auto promtool = util::LookPath("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  util::ProcessOptions o;
  o.input = r.body;
  o.mergeStderr = true;
  auto check = util::RunProcess({*promtool, "check", "metrics"}, o);
  EXPECT_TRUE(check.ok()) << check.error << "\n" << check.out;
  EXPECT_EQ(check.out, "") << "lint findings";
}

// With RATE_LIMIT_PER_MIN at 5, the console bucket runs out after five health calls. /metrics from
// the same client still gets five calls of its own before 429.
TEST(MetricsEndpoint, AScraperHasItsOwnRateBucket) {
  ServerProcess srv({{"METRICS_TOKEN", kToken}, {"RATE_LIMIT_PER_MIN", "5"}});
  ASSERT_TRUE(srv.Start());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(srv.Get("/api/health").status, 200);
  EXPECT_EQ(srv.Get("/api/health").status, 429);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(srv.Get("/metrics", Bearer(kToken)).status, 200) << i;
  EXPECT_EQ(srv.Get("/metrics", Bearer(kToken)).status, 429);
}

// Runs a Prometheus instant query and returns the first result's value, which the API gives as a
// string in the second slot of [time, value]. A non-object answer, a non-success status or an
// empty result gives "".
std::string queryValue(int port, const std::string& query) {
  auto r = tvtest::Request(port, "GET", "/api/v1/query?query=" + query);
  auto j = r.Json();
  if (!j.is_object() || j.value("status", "") != "success") return "";
  const auto& res = j["data"]["result"];
  if (!res.is_array() || res.empty()) return "";
  return res[0]["value"][1].get<std::string>();
}

// Prometheus scrapes the server every second with the bearer token. The test waits for readiness,
// then for up to be 1, then compares the scraped memory total with the server's own history API.
TEST(MetricsEndpoint, ARealPrometheusScrapesIt) {
  auto prom = util::LookPath("prometheus");
  if (!prom) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  ServerProcess srv({{"METRICS_TOKEN", kToken}});
  ASSERT_TRUE(srv.Start());

  tvtest::TempDir dir("torvane-prometheus");
  const std::string cfg = dir.Join("prometheus.yml");
  {
    std::string y =
        "global:\n"
        "  scrape_interval: 1s\n"
        "  evaluation_interval: 1s\n"
        "scrape_configs:\n"
        "  - job_name: torvane\n"
        "    scrape_interval: 1s\n"
        "    scrape_timeout: 1s\n"
        "    authorization:\n"
        "      type: Bearer\n"
        "      credentials: " + std::string(kToken) + "\n"
        "    static_configs:\n"
        "      - targets: ['127.0.0.1:" + std::to_string(srv.port()) + "']\n";
    FILE* f = std::fopen(cfg.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(y.c_str(), f);
    std::fclose(f);
  }
  int port = tvtest::FreePort();
  tvtest::Daemon p;
  ASSERT_TRUE(p.Start({*prom, "--config.file=" + cfg, "--storage.tsdb.path=" + dir.Join("data"),
                       "--web.listen-address=127.0.0.1:" + std::to_string(port),
                       "--storage.tsdb.retention.time=1h"},
                      dir.Join("prometheus.log")));
  ASSERT_TRUE(Eventually([&] { return tvtest::Request(port, "GET", "/-/ready").status == 200; }, 20s))
      << p.Log();
  ASSERT_TRUE(Eventually([&] { return queryValue(port, "up") == "1"; }, 15s))
      << tvtest::Request(port, "GET", "/api/v1/targets").body;

  std::string fromPrometheus;
  ASSERT_TRUE(Eventually(
      [&] { return !(fromPrometheus = queryValue(port, "torvane_memory_total_bytes")).empty(); }, 10s));
  auto hist = srv.Get("/api/metrics/history", Bearer(srv.Login())).Json();
  ASSERT_TRUE(hist.contains("current")) << hist.dump();
  uint64_t total = hist["current"]["memory_total"].get<uint64_t>();
  // Comparing both as uint64 and as double shows the byte count passed through the text and
  // Prometheus without rounding.
  EXPECT_EQ(static_cast<uint64_t>(std::stod(fromPrometheus)), total);
  EXPECT_EQ(std::stod(fromPrometheus), static_cast<double>(total));
}

}  // namespace
