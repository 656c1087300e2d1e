// The real server reporting to real peers: an alert opened and resolved by
// the alert engine reaches a real Alertmanager, and lines appended to a
// registered log file reach a real rsyslogd, also across its restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fleet/daemon.hpp"
#include "fleet/rsyslog.hpp"
#include "support/server_harness.hpp"
#include "util/process.hpp"

namespace {

using namespace std::chrono_literals;
using tvtest::Bearer;
using tvtest::Eventually;
using tvtest::ServerProcess;

void writeFile(const std::string& path, const std::string& text, const char* mode = "w") {
  FILE* f = std::fopen(path.c_str(), mode);
  ASSERT_TRUE(f) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// ---- alert engine -> Alertmanager ----

// Alertmanager sends a longer list in chunks; the test client keeps the
// chunk framing, so it is undone here.
std::string unchunk(const tvtest::HttpResponse& r) {
  if (r.Header("Transfer-Encoding").find("chunked") == std::string::npos) return r.body;
  std::string out;
  size_t pos = 0;
  while (pos < r.body.size()) {
    size_t eol = r.body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(r.body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out.append(r.body, eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// The firing alerts of this name (an unreadable answer is no array).
nlohmann::json firing(int amPort, const std::string& alertname) {
  // Only this alert name, so that the host's other alerts (a busy test
  // machine opens CPU and load alerts) keep the answer short.
  auto r = tvtest::Request(amPort, "GET", "/api/v2/alerts?active=true&filter=alertname%3D%22" + alertname + "%22");
  return nlohmann::json::parse(unchunk(r), nullptr, false);
}

nlohmann::json findAlert(const nlohmann::json& list, const std::string& alertname, const std::string& severity) {
  if (!list.is_array()) return nullptr;
  for (const auto& a : list)
    if (a["labels"].value("alertname", "") == alertname && a["labels"].value("severity", "") == severity)
      return a;
  return nullptr;
}

TEST(EnginePaths, ARuleWithALowThresholdOpensAndResolvesAnAlertInAlertmanager) {
  auto am = util::LookPath("prometheus-alertmanager");
  if (!am) am = util::LookPath("alertmanager");
  if (!am) GTEST_SKIP() << "Alertmanager is not installed (Debian package prometheus-alertmanager)";
  tvtest::TempDir dir("torvane-alertmanager");
  writeFile(dir.Join("am.yml"),
            "route:\n  receiver: quiet\n  group_wait: 1s\n  group_interval: 1s\n"
            "receivers:\n  - name: quiet\n");
  int amPort = tvtest::FreePort();
  tvtest::Daemon d;
  ASSERT_TRUE(d.Start({*am, "--config.file=" + dir.Join("am.yml"), "--storage.path=" + dir.Join("data"),
                       "--web.listen-address=127.0.0.1:" + std::to_string(amPort),
                       "--cluster.listen-address="},
                      dir.Join("am.log")));
  ASSERT_TRUE(Eventually([&] { return tvtest::Request(amPort, "GET", "/-/ready").status == 200; }, 20s))
      << d.Log();

  ServerProcess srv({{"ALERTMANAGER_URL", "http://127.0.0.1:" + std::to_string(amPort)}});
  ASSERT_TRUE(srv.Start());
  auto auth = Bearer(srv.Login());
  auto rules = srv.Get("/api/alert-rules", auth).Json();
  ASSERT_TRUE(rules.is_array()) << rules.dump();
  int64_t ruleID = 0;
  for (const auto& r : rules)
    if (r["metric"] == "ram" && r["level"] == "warning") ruleID = r["id"].get<int64_t>();
  ASSERT_NE(ruleID, 0) << rules.dump();
  const std::string rulePath = "/api/alert-rules/" + std::to_string(ruleID);

  // Memory in use is always above a negative threshold: the next sample opens it.
  auto r = tvtest::RequestJson(srv.port(), "PUT", rulePath, {{"threshold", -1}, {"enabled", true}}, auth);
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json got;
  ASSERT_TRUE(Eventually([&] { return !(got = findAlert(firing(amPort, "ram"), "ram", "warning")).is_null(); }, 20s))
      << srv.Stderr() << "\n" << tvtest::Request(amPort, "GET", "/api/v2/alerts").body << "\n"
      << srv.Get("/api/alerts/active", auth).body;
  EXPECT_EQ(got["status"]["state"], "active");
  EXPECT_FALSE(got["labels"].value("instance", "").empty()) << got.dump();
  EXPECT_EQ(std::stod(got["annotations"].value("threshold", "0")), -1.0) << got.dump();
  auto active = srv.Get("/api/alerts/active", auth).Json();
  std::string message;
  for (const auto& a : active.is_array() ? active : nlohmann::json::array())
    if (a["rule_id"] == ruleID) message = a["message"].get<std::string>();
  ASSERT_FALSE(message.empty()) << active.dump();
  EXPECT_EQ(got["annotations"].value("description", ""), message);

  // Far above anything the host can show: the next sample resolves it.
  r = tvtest::RequestJson(srv.port(), "PUT", rulePath, {{"threshold", 1e9}, {"enabled", true}}, auth);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Eventually(
      [&] {
        auto list = firing(amPort, "ram");
        return list.is_array() && findAlert(list, "ram", "warning").is_null();
      },
      20s))
      << tvtest::Request(amPort, "GET", "/api/v2/alerts").body;
  bool resolvedHere = false;
  auto all = srv.Get("/api/alerts", auth).Json();
  for (const auto& a : all.value("alerts", nlohmann::json::array()))
    if (a["rule_id"] == ruleID && a["status"] == "resolved") resolvedHere = true;
  EXPECT_TRUE(resolvedHere) << all.dump();
}

// ---- log ingestion -> rsyslog ----

constexpr const char* kToken = "scrape-token-0123456789";

// The server's count of stored lines of one log source, -1 when not shown.
long ingested(const ServerProcess& srv, int64_t sourceID) {
  auto r = srv.Get("/metrics", Bearer(kToken));
  const std::string want = "source_id=\"" + std::to_string(sourceID) + "\"";
  for (const auto& line : tvtest::SplitLines(r.body))
    if (line.rfind("torvane_log_lines_ingested_total{", 0) == 0 && line.find(want) != std::string::npos)
      return std::stol(line.substr(line.rfind(' ') + 1));
  return -1;
}

// The lines rsyslog wrote that came from this test's log file (the server
// also forwards whatever the host's own discovered logs gain meanwhile).
std::vector<std::string> probeLines(const tvtest::Rsyslog& rs) {
  std::vector<std::string> out;
  for (auto& l : rs.Lines())
    if (l.find("torvane-probe") != std::string::npos) out.push_back(l);
  return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(EnginePaths, LinesOfARegisteredLogFileReachRsyslogAlsoAcrossItsRestart) {
  auto bin = util::LookPath("rsyslogd");
  if (!bin) GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";
  tvtest::TempDir dir("torvane-rsyslog");
  int port = tvtest::FreePort();
  tvtest::Rsyslog rs(dir, *bin, port);
  ASSERT_TRUE(rs.Start()) << rs.Log();

  ServerProcess srv({{"SYSLOG_FORWARD", "tcp://127.0.0.1:" + std::to_string(port)}, {"METRICS_TOKEN", kToken}});
  ASSERT_TRUE(srv.Start());
  auto auth = Bearer(srv.Login());
  const std::string logPath = dir.Join("app.log");
  writeFile(logPath, "");
  auto r = tvtest::RequestJson(srv.port(), "POST", "/api/log-sources",
                               {{"name", "probe-app"}, {"path", logPath}}, auth);
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t id = r.Json()["id"].get<int64_t>();
  // A new source starts at the end of its file on its first pass; lines
  // written before that pass would be skipped.
  ASSERT_TRUE(Eventually(
      [&] {
        auto list = srv.Get("/api/log-sources", auth).Json();
        for (const auto& s : list.is_array() ? list : nlohmann::json::array())
          if (s["id"] == id && s.contains("last_read_at")) return true;
        return false;
      },
      10s));

  const std::vector<std::pair<std::string, std::string>> first = {
      // raw line, expected "APP-NAME|severity|"
      {"Dec 15 10:50:00 web1 payments[42]: error: torvane-probe card processor unreachable", "payments|3|"},
      {"Dec 15 10:50:01 web1 payments[42]: warning: torvane-probe retrying the capture", "payments|4|"},
      {"Dec 15 10:50:02 web1 billing: torvane-probe invoice 17 sent", "billing|6|"},
  };
  std::string text;
  for (const auto& [raw, want] : first) text += raw + "\n";
  writeFile(logPath, text, "a");
  ASSERT_TRUE(Eventually([&] { return probeLines(rs).size() >= first.size(); }, 15s))
      << rs.Log() << "\n" << srv.Stderr();
  auto lines = probeLines(rs);
  ASSERT_EQ(lines.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(first[i].second, 0), 0u) << lines[i];
    EXPECT_TRUE(endsWith(lines[i], "|" + first[i].first)) << lines[i];
  }

  // Stopped: the lines are stored meanwhile and wait in the forwarder.
  rs.Stop();
  text.clear();
  for (int i = 0; i < 5; ++i) text += "Dec 15 10:51:0" + std::to_string(i) + " web1 billing[7]: torvane-probe queued " + std::to_string(i) + "\n";
  writeFile(logPath, text, "a");
  ASSERT_TRUE(Eventually([&] { return ingested(srv, id) == 8; }, 10s)) << ingested(srv, id);
  EXPECT_EQ(probeLines(rs).size(), first.size());

  ASSERT_TRUE(rs.Start()) << rs.Log();
  ASSERT_TRUE(Eventually([&] { return probeLines(rs).size() >= first.size() + 5; }, 20s))
      << probeLines(rs).size() << "\n" << rs.Log() << "\n" << srv.Stderr();
  lines = probeLines(rs);
  ASSERT_EQ(lines.size(), first.size() + 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[first.size() + i].rfind("billing|6|", 0), 0u) << lines[first.size() + i];
    EXPECT_TRUE(endsWith(lines[first.size() + i], "torvane-probe queued " + std::to_string(i)))
        << lines[first.size() + i];
  }
  auto metrics = srv.Get("/metrics", Bearer(kToken)).body;
  EXPECT_NE(metrics.find("\ntorvane_syslog_dropped_total 0\n"), std::string::npos);
}

}  // namespace
