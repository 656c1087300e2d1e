/*
 * Rates the latest metrics snapshot into five health lines and renders byte counts and rates as
 * short text. BuildHealthSummary computes percentages with memoryPercent and diskPercent, formats
 * them with Printf, formatBytes and formatRate, and grades each one with Rate against fixed
 * thresholds. detectSpike reuses the same warning thresholds over a series of snapshots for the
 * correlation view.
 */
#include "operations/health.hpp"

#include <algorithm>
#include <cstdio>

namespace operations {

namespace {

// Formats into a 128-byte stack buffer first. When snprintf reports a longer result, it prints
// again into a string of exactly that length plus the terminator, then drops the terminator. A
// negative return gives an empty string.
template <typename... Args>
std::string Printf(const char* fmt, Args... args) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Thresholds are inclusive: with 80 and 95, a value of 80 is rated warning and 95 is rated
// critical.
std::string Rate(double v, double warning, double critical) {
  if (v >= critical) return "critical";
  if (v >= warning) return "warning";
  return "healthy";
}

}  // namespace

double memoryPercent(const models::MetricsSnapshot& s) {
  if (s.MemoryTotal == 0) return 0;
  return static_cast<double>(s.MemoryUsed) / static_cast<double>(s.MemoryTotal) * 100;
}

double diskPercent(const models::MetricsSnapshot& s) {
  if (s.DiskTotal == 0) return 0;
  return static_cast<double>(s.DiskUsed) / static_cast<double>(s.DiskTotal) * 100;
}

std::string formatBytes(uint64_t n) {
  constexpr uint64_t kUnit = 1024;
  if (n < kUnit) return Printf("%d B", static_cast<int>(n));
  uint64_t div = kUnit;
  int exp = 0;
  // Moves up one unit while the quotient still reaches 1024, stopping at exp 5 so the index stays
  // on the last letter. For example, 1536 ends at exp 0 as 1.5 KB, and the largest uint64 ends at
  // exp 5 as 16.0 EB.
  for (uint64_t q = n / kUnit; q >= kUnit && exp < 5; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return Printf("%.1f %cB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string formatRate(double x) {
  if (x < 1024) return Printf("%.0f B/s", x);
  if (x < 1024 * 1024) return Printf("%.1f KB/s", x / 1024);
  return Printf("%.1f MB/s", x / (1024 * 1024));
}

std::vector<models::ResourceHealth> BuildHealthSummary(const models::MetricsSnapshot* latest) {
  std::vector<models::ResourceHealth> out;
  if (!latest) return out;
  const auto& s = *latest;
  out.reserve(5);

  out.push_back({"CPU", Rate(s.CPUPercent, 80, 95), Printf("%.1f%%", s.CPUPercent), "", "cpu",
                 s.CPUPercent});
  double mem = memoryPercent(s);
  out.push_back({"Memory", Rate(mem, 85, 95), Printf("%.1f%%", mem),
                 formatBytes(s.MemoryUsed) + " used", "ram", mem});
  double disk = diskPercent(s);
  out.push_back({"Disk", Rate(disk, 80, 90), Printf("%.1f%%", disk),
                 formatBytes(s.DiskUsed) + " used", "disk", disk});
  // U+00B7 middle dot between the two loads.
  out.push_back({"Load", Rate(s.Load1, 4, 8), Printf("%.2f", s.Load1),
                 Printf("5m: %.2f \xC2\xB7 15m: %.2f", s.Load5, s.Load15), "load", s.Load1});
  // U+2191 upwards arrow before the sending rate.
  out.push_back({"Network", "healthy", formatRate(s.NetworkRxRate),
                 "\xE2\x86\x91 " + formatRate(s.NetworkTxRate), "network", s.NetworkRxRate});
  return out;
}

std::string detectSpike(const std::vector<models::MetricsSnapshot>& snaps) {
  if (snaps.size() < 2) return {};
  double cpu = 0, mem = 0, disk = 0, load = 0;
  for (const auto& s : snaps) {
    cpu = std::max(cpu, s.CPUPercent);
    mem = std::max(mem, memoryPercent(s));
    disk = std::max(disk, diskPercent(s));
    load = std::max(load, s.Load1);
  }
  // The thresholds are the warning levels of BuildHealthSummary, tested on each resource's peak
  // over all snapshots. The first match wins, so a CPU peak of 85 and a memory peak of 99 give
  // cpu.
  if (cpu >= 80) return "cpu";
  if (mem >= 85) return "ram";
  if (disk >= 80) return "disk";
  if (load >= 4) return "load";
  return {};
}

}  // namespace operations
