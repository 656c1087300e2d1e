/*
 * Turns the host's latest snapshot, per-application usage, open alerts, firewall and stream
 * counts, and the server process's own /proc figures into Prometheus series on an Exposition. The
 * Write* functions only copy and convert values they are given. ReadProcessStats is the part that
 * touches the system: it reads procRoot/self/stat through ParseSelfStat and procRoot/stat through
 * ParseBootTime, lists procRoot/self/fd and asks getrlimit, and its ProcessStats then goes to
 * WriteProcessStats. AppUsageCache sits between a scraper and the application source, keeping the
 * last list under a mutex so calls within maxAge reuse it.
 */
#include "fleet/host_metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <utility>

namespace fleet {

namespace {

// Splits off the next token separated by space, tab or newline and advances s past it, leaving s
// empty once only blanks remain; an empty return means no tokens are left. For " S  12\n" the
// first call returns "S" and leaves "  12\n", and the second returns "12".
std::string_view nextField(std::string_view& s) {
  size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  size_t e = s.find_first_of(" \t\n", b);
  if (e == std::string_view::npos) e = s.size();
  std::string_view f = s.substr(b, e - b);
  s.remove_prefix(e);
  return f;
}

// True only when the whole field is a decimal number that fits in 64 bits: "12x", "" and "-1" all
// fail, so a missing field is caught here too.
bool parseU64(std::string_view f, uint64_t& out) {
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
  return ec == std::errc() && p == f.data() + f.size();
}

// Reads until end of file instead of trusting a reported size, and stops once more than 1 MiB (1
// << 20 bytes) has gathered, so out can pass that limit by up to one buffer. Returns false, with
// out partly filled, when open or a read fails.
bool readSmallFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return true;
}

}  // namespace

// Each percentage is divided by 100 to a 0-1 ratio, so a CPUPercent of 42.5 is written as 0.425;
// byte counts are converted to double for the gauges.
void WriteSnapshot(Exposition& e, const models::MetricsSnapshot& s) {
  e.Gauge("torvane_cpu_usage_ratio", "Share of CPU time busy since the previous sample (0-1).",
          s.CPUPercent / 100.0);
  e.Gauge("torvane_memory_used_bytes", "Memory in use (MemTotal - MemAvailable).",
          static_cast<double>(s.MemoryUsed));
  e.Gauge("torvane_memory_total_bytes", "Total memory.", static_cast<double>(s.MemoryTotal));
  e.Gauge("torvane_swap_used_bytes", "Swap in use.", static_cast<double>(s.SwapUsed));
  e.Gauge("torvane_swap_total_bytes", "Total swap.", static_cast<double>(s.SwapTotal));
  // Both file-system series carry the root mount point as their label.
  const Labels root{{"mountpoint", "/"}};
  e.Gauge("torvane_filesystem_used_bytes", "Bytes used on the file system.",
          static_cast<double>(s.DiskUsed), root);
  e.Gauge("torvane_filesystem_size_bytes", "Size of the file system.",
          static_cast<double>(s.DiskTotal), root);
  e.Counter("torvane_disk_read_bytes_total", "Bytes read from block devices since boot.",
            s.DiskReadBytes);
  e.Counter("torvane_disk_written_bytes_total", "Bytes written to block devices since boot.",
            s.DiskWriteBytes);
  e.Gauge("torvane_disk_read_bytes_per_second", "Disk read rate at the latest sample.",
          s.DiskReadRate);
  e.Gauge("torvane_disk_written_bytes_per_second", "Disk write rate at the latest sample.",
          s.DiskWriteRate);
  e.Counter("torvane_network_receive_bytes_total",
            "Bytes received on all interfaces but loopback since boot.", s.NetworkRxBytes);
  e.Counter("torvane_network_transmit_bytes_total",
            "Bytes transmitted on all interfaces but loopback since boot.", s.NetworkTxBytes);
  e.Gauge("torvane_network_receive_bytes_per_second", "Receive rate at the latest sample.",
          s.NetworkRxRate);
  e.Gauge("torvane_network_transmit_bytes_per_second", "Transmit rate at the latest sample.",
          s.NetworkTxRate);
  e.Gauge("torvane_load1", "1-minute load average.", s.Load1);
  e.Gauge("torvane_load5", "5-minute load average.", s.Load5);
  e.Gauge("torvane_load15", "15-minute load average.", s.Load15);
  // With no temperature reading the series is left out entirely rather than written as zero.
  if (s.Temperature)
    e.Gauge("torvane_temperature_celsius", "Hottest thermal zone.", *s.Temperature);
  e.Gauge("torvane_uptime_seconds", "Seconds since boot.", static_cast<double>(s.UptimeSeconds));
  e.Gauge("torvane_processes", "Number of processes.", s.ProcessesCount);
  // The snapshot's UTC time as fractional seconds since 1970.
  double ts = std::chrono::duration<double>(s.Timestamp.utc.time_since_epoch()).count();
  e.Gauge("torvane_snapshot_timestamp_seconds", "Time of the latest sample (seconds since 1970).",
          ts);
}

// Takes entries in the order given, without sorting, so which applications appear depends on the
// caller's order; from 80 entries only the first 50 are written, seven series each, labelled by
// the application's name.
void WriteApplications(Exposition& e, const std::vector<models::ApplicationUsage>& apps) {
  size_t n = std::min<size_t>(apps.size(), kTopApplications);
  for (size_t i = 0; i < n; ++i) {
    const auto& a = apps[i];
    Labels l{{"app", a.Name}};
    e.Gauge("torvane_app_cpu_usage_ratio", "Application's share of the machine's CPU time (0-1).",
            a.CPUPercent / 100.0, l);
    e.Gauge("torvane_app_resident_memory_bytes", "Application's summed resident memory.",
            static_cast<double>(a.MemoryBytes), l);
    e.Gauge("torvane_app_disk_read_bytes_per_second", "Application's storage read rate.",
            a.DiskReadRate, l);
    e.Gauge("torvane_app_disk_written_bytes_per_second", "Application's storage write rate.",
            a.DiskWriteRate, l);
    e.Gauge("torvane_app_other_read_bytes_per_second",
            "Application's non-storage read rate (sockets, pipes, cached files).", a.NetworkRxRate,
            l);
    e.Gauge("torvane_app_other_written_bytes_per_second",
            "Application's non-storage write rate (sockets, pipes, cached files).",
            a.NetworkTxRate, l);
    e.Gauge("torvane_app_processes", "Application's process count.", a.ProcessCount, l);
  }
}

// The map is keyed by (level, metric), so each distinct pair gives one series and the series come
// out in sorted key order. Two active "critical"/"cpu" alerts and one acknowledged
// "warning"/"memory" give gauges of 2 and 1. With no open alerts nothing is written, not even a
// zero.
void WriteOpenAlerts(Exposition& e, const std::vector<models::Alert>& alerts) {
  std::map<std::pair<std::string, std::string>, uint64_t> counts;
  for (const auto& a : alerts) {
    if (a.Status != "active" && a.Status != "acknowledged") continue;
    counts[{a.Level, a.Metric}]++;
  }
  for (const auto& [k, n] : counts)
    e.Gauge("torvane_alerts_open", "Open alerts, per severity and metric.",
            static_cast<double>(n), {{"severity", k.first}, {"metric", k.second}});
}

void WriteFirewallCounts(Exposition& e, uint64_t suspicious, uint64_t blocked) {
  e.Gauge("torvane_firewall_suspicious_addresses", "Addresses on record as suspicious.",
          static_cast<double>(suspicious));
  e.Gauge("torvane_firewall_blocked_addresses", "Addresses on the blocked list.",
          static_cast<double>(blocked));
}

// The stream kind is copied into a string for the label value.
void WriteStreamClients(Exposition& e, std::string_view stream, uint64_t clients) {
  e.Gauge("torvane_stream_clients", "Live streams open, per stream kind.",
          static_cast<double>(clients), {{"stream", std::string(stream)}});
}

// Searching from the end matters: for "42 (my) app) S 1 ..." the fields start at " S 1". The
// result is nullopt when any of the five needed fields is missing or is not a whole unsigned
// number.
std::optional<SelfStat> ParseSelfStat(std::string_view text) {
  // The command name is in parentheses and may hold blanks and ')'; the
  // fields start after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields after the name, counting from 3 (state) as in proc(5).
  std::vector<std::string_view> f;
  for (std::string_view x = nextField(rest); !x.empty(); x = nextField(rest)) f.push_back(x);
  // proc(5) numbers: utime 14, stime 15, starttime 22, vsize 23, rss 24.
  auto at = [&](size_t n) -> std::string_view { return n - 3 < f.size() ? f[n - 3] : ""; };
  SelfStat s;
  if (!parseU64(at(14), s.utime) || !parseU64(at(15), s.stime) ||
      !parseU64(at(22), s.startTicks) || !parseU64(at(23), s.vsize) ||
      !parseU64(at(24), s.rssPages))
    return std::nullopt;
  return s;
}

// Only the first line whose first token is "btime" counts: if its value does not parse, the result
// is nullopt without looking further, and no such line also gives nullopt.
std::optional<uint64_t> ParseBootTime(std::string_view procStat) {
  size_t pos = 0;
  while (pos < procStat.size()) {
    size_t end = procStat.find('\n', pos);
    if (end == std::string_view::npos) end = procStat.size();
    std::string_view line = procStat.substr(pos, end - pos);
    // pos moves past the newline, so a last line without one still gets checked before the loop
    // ends.
    pos = end + 1;
    std::string_view rest = line;
    if (nextField(rest) != "btime") continue;
    uint64_t v = 0;
    if (parseU64(nextField(rest), v)) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ProcessStats> ReadProcessStats(const std::string& procRoot) {
  std::string text;
  // Without self/stat there is nothing to report; the files read later only fill in the optional
  // parts.
  if (!readSmallFile(procRoot + "/self/stat", text)) return std::nullopt;
  auto st = ParseSelfStat(text);
  if (!st) return std::nullopt;
  // Tick rate and page size are asked once per process and fall back to 100 and 4096 when sysconf
  // gives no positive answer.
  static const long ticks = [] {
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  static const long page = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? p : 4096;
  }();
  ProcessStats p;
  // For example, utime 250 and stime 50 at 100 ticks per second give 3.0 seconds, and rssPages
  // 1000 with 4096-byte pages gives 4096000 resident bytes.
  p.cpuSeconds = static_cast<double>(st->utime + st->stime) / static_cast<double>(ticks);
  p.residentBytes = st->rssPages * static_cast<uint64_t>(page);
  p.virtualBytes = st->vsize;
  std::string procStat;
  // Start time is boot time plus the start ticks in seconds: btime 1000 and startTicks 500 at 100
  // ticks per second give 1005.0. It stays 0 when /proc/stat cannot be read or has no usable
  // btime.
  if (readSmallFile(procRoot + "/stat", procStat)) {
    if (auto bt = ParseBootTime(procStat))
      p.startTimeSeconds =
          static_cast<double>(*bt) + static_cast<double>(st->startTicks) / static_cast<double>(ticks);
  }
  // Entries starting with '.' ('.' and '..') are skipped; if the directory cannot be opened,
  // openFds stays 0.
  if (DIR* d = ::opendir((procRoot + "/self/fd").c_str())) {
    uint64_t n = 0;
    while (dirent* ent = ::readdir(d))
      if (ent->d_name[0] != '.') ++n;
    ::closedir(d);
    // The listing's own descriptor is not one of the server's.
    p.openFds = n > 0 ? n - 1 : 0;
  }
  // maxFds stays 0 when getrlimit fails or the soft limit is unlimited, and WriteProcessStats then
  // leaves process_max_fds out.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
    p.maxFds = rl.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(rl.rlim_cur);
  return p;
}

// CPU time is a double and goes through Add as an unlabelled counter; the other values are gauges.
void WriteProcessStats(Exposition& e, const ProcessStats& p) {
  e.Add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, {}, p.cpuSeconds);
  e.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
          static_cast<double>(p.residentBytes));
  e.Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
          static_cast<double>(p.virtualBytes));
  e.Gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(p.openFds));
  if (p.maxFds > 0)
    e.Gauge("process_max_fds", "Maximum number of open file descriptors.",
            static_cast<double>(p.maxFds));
  e.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          p.startTimeSeconds);
}

// The source is called only when nothing is cached, when the cached list is at least maxAge old,
// or when now lies before the stored time (a caller's clock that went back). With maxAge 5 s, a
// fill at 0 s serves a call at 3 s and is refilled at 5 s. The source runs while mu_ is held, so
// concurrent callers wait for that one scan and each gets a copy of its result.
std::vector<models::ApplicationUsage> AppUsageCache::Get(Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (!at_ || now - *at_ >= maxAge_ || now < *at_) {
    apps_ = source_();
    at_ = now;
  }
  return apps_;
}

}  // namespace fleet
