#pragma once
// The host's and the server's own numbers in Prometheus form: the latest
// metrics snapshot, per-application usage, the server process (the usual
// process_* names), and helpers that other subsystems' collectors call with
// their own records (open alerts, firewall counts).
//
// Units follow Prometheus custom: bytes, seconds, ratios 0-1 (the snapshot's
// percentages divided by 100); counts since boot are counters (*_total).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "fleet/exposition.hpp"
#include "models/alert.hpp"
#include "models/metrics.hpp"

namespace fleet {

// Cardinality bound of the per-application gauges.
inline constexpr int kTopApplications = 50;

void WriteSnapshot(Exposition& e, const models::MetricsSnapshot& s);
// At most kTopApplications entries (the first ones: the tracker sorts by CPU).
void WriteApplications(Exposition& e, const std::vector<models::ApplicationUsage>& apps);
// One gauge per open alert severity and metric: torvane_alerts_open. Alerts
// whose status is not "active" or "acknowledged" are not counted.
void WriteOpenAlerts(Exposition& e, const std::vector<models::Alert>& alerts);
// torvane_firewall_suspicious_addresses and torvane_firewall_blocked_addresses.
void WriteFirewallCounts(Exposition& e, uint64_t suspicious, uint64_t blocked);
// torvane_stream_clients{stream="..."}.
void WriteStreamClients(Exposition& e, std::string_view stream, uint64_t clients);

// The server process, from /proc/self (or another root, for tests).
struct ProcessStats {
  double cpuSeconds = 0;
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t openFds = 0;
  uint64_t maxFds = 0;
  double startTimeSeconds = 0;  // since 1970
};

// Fields of /proc/<pid>/stat after the command name.
struct SelfStat {
  uint64_t utime = 0, stime = 0;  // clock ticks
  uint64_t startTicks = 0;        // since boot
  uint64_t vsize = 0;             // bytes
  uint64_t rssPages = 0;
};
std::optional<SelfStat> ParseSelfStat(std::string_view text);
// The "btime" line of /proc/stat (boot time, seconds since 1970).
std::optional<uint64_t> ParseBootTime(std::string_view procStat);

// Absent when /proc/self/stat cannot be read.
std::optional<ProcessStats> ReadProcessStats(const std::string& procRoot = "/proc");
void WriteProcessStats(Exposition& e, const ProcessStats& p);

// The top applications, asked of the tracker at most once per maxAge: each
// ask scans /proc and moves the tracker's baseline, which a scraper asking
// every second should not do for every scrape.
class AppUsageCache {
 public:
  using Source = std::function<std::vector<models::ApplicationUsage>()>;
  using Clock = std::chrono::steady_clock;

  AppUsageCache(Source source, std::chrono::milliseconds maxAge = std::chrono::seconds(5))
      : source_(std::move(source)), maxAge_(maxAge) {}
  std::vector<models::ApplicationUsage> Get(Clock::time_point now = Clock::now());

 private:
  Source source_;
  std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  std::optional<Clock::time_point> at_;
  std::vector<models::ApplicationUsage> apps_;
};

}  // namespace fleet
