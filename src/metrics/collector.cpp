/*
 * Implements the Collector's readers. Each Read* loads one kernel file into the shared buffer
 * through procfs and hands the text to its pure parser. For CPU, disk I/O and network it then
 * diffs the result against the sample kept from the previous successful read. A parser that throws
 * does so before the stored sample is replaced, so the next read still measures from the last good
 * one. buf_, zones_ and the previous samples are shared by every reader, so calls must come from
 * one thread.
 */
#include "metrics/collector.hpp"

#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>

namespace metrics {

namespace {

// Bytes per second between two totals. Dividing by the real interval keeps
// the rate honest when a tick runs late or sampling was paused; at the usual
// one-second cadence it equals the plain difference.
double ratePerSecond(uint64_t now, uint64_t prev, double elapsed) {
  // Written as a negation so that NaN, zero and negative intervals all give 0 instead of a
  // division. Example: totals 1500 and 500 over 2.0 s give 500 bytes per second.
  if (!(elapsed > 0)) return 0;
  // Example: prev 2^64-100 and now 50 subtract to 150 in unsigned arithmetic.
  return static_cast<double>(now - prev) / elapsed;  // modular: survives a counter wrap
}

double secondsBetween(Collector::Clock::time_point a, Collector::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

Collector::Collector(Roots roots) : roots_(std::move(roots)) {
  // Paths are built once here, so the readers only pass c_str() pointers.
  statPath_ = roots_.proc + "/stat";
  meminfoPath_ = roots_.proc + "/meminfo";
  diskstatsPath_ = roots_.proc + "/diskstats";
  netDevPath_ = roots_.proc + "/net/dev";
  loadavgPath_ = roots_.proc + "/loadavg";
  uptimePath_ = roots_.proc + "/uptime";
  thermalDir_ = roots_.sys + "/class/thermal";
}

double Collector::ReadCPU() {
  cpuSample s = readCPUSample(buf_, statPath_.c_str());
  // The first read only records a baseline. Nothing earlier exists to diff against, so it reports
  // 0.
  if (!prevCPU_) {
    prevCPU_ = s;
    return 0;
  }
  // Example: an idle delta of 50 ticks out of a total delta of 200 gives (1 - 0.25) * 100 = 75
  // percent busy.
  double idle = static_cast<double>(s.idle - prevCPU_->idle);
  double total = static_cast<double>(s.total - prevCPU_->total);
  prevCPU_ = s;
  // The baseline is already replaced at this point. Two reads within one tick have a zero delta
  // and report 0 instead of dividing by zero.
  if (total == 0) return 0;
  return (1 - idle / total) * 100;
}

Collector::Memory Collector::ReadMemory() {
  MemInfo m = parseMemInfo(procfs::loadLines(buf_, meminfoPath_.c_str()));
  // Clamping keeps total - avail from wrapping. If available exceeds total, used is reported as
  // the whole total.
  uint64_t avail = m.available > m.total ? 0 : m.available;
  return {m.total - avail, m.total};
}

Collector::Swap Collector::ReadSwap() { return parseSwapInfo(procfs::loadLines(buf_, meminfoPath_.c_str())); }

Collector::Disk Collector::ReadDisk() {
  struct statfs st;
  if (::statfs(roots_.rootfs.c_str(), &st) != 0) throw ReadError(procfs::errnoText(errno));
  uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
  uint64_t blocks = st.f_blocks, bfree = st.f_bfree;  // bfree includes the superuser's reserve
  // Example: bsize 4096, 1000 blocks and 250 free give 3,072,000 used of 4,096,000. Reserved
  // blocks count as free, not used.
  return {bsize * (blocks - bfree), bsize * blocks};
}

template <class Sample>
Collector::Traffic Collector::advance(std::optional<Stamped<Sample>>& prev, const Sample& s,
                                      uint64_t Sample::*a, uint64_t Sample::*b,
                                      Clock::time_point now) {
  // Totals are returned on every call, and rates only once a previous sample exists. The new
  // sample then becomes the baseline.
  Traffic t{s.*a, s.*b, 0, 0};
  if (prev) {
    double el = secondsBetween(prev->at, now);
    t.rateA = ratePerSecond(s.*a, prev->s.*a, el);
    t.rateB = ratePerSecond(s.*b, prev->s.*b, el);
  }
  prev = Stamped<Sample>{s, now};
  return t;
}

Collector::Traffic Collector::ReadDiskIO(Clock::time_point now) {
  ioSample s = parseDiskIOSample(procfs::loadLines(buf_, diskstatsPath_.c_str()));
  return advance(prevIO_, s, &ioSample::read, &ioSample::write, now);
}

Collector::Traffic Collector::ReadNetwork(Clock::time_point now) {
  netSample s = parseNetSample(procfs::loadLines(buf_, netDevPath_.c_str()));
  return advance(prevNet_, s, &netSample::rx, &netSample::tx, now);
}

Collector::Load Collector::ReadLoad() { return parseLoadAvg(procfs::loadWhole(buf_, loadavgPath_.c_str())); }

uint64_t Collector::ReadUptime() { return parseUptime(procfs::loadWhole(buf_, uptimePath_.c_str())); }

std::optional<double> Collector::ReadTemperature() {
  try {
    // A missing thermal directory just means no reading.
    procfs::Dir dir = procfs::openDir(AT_FDCWD, thermalDir_.c_str());
    if (!dir) return std::nullopt;
    std::size_t n = 0;
    while (const dirent* e = ::readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (!name.starts_with("thermal_zone")) continue;
      // zones_ only grows. n counts the entries from this listing, and slots past n are stale from
      // earlier calls.
      if (n == zones_.size()) zones_.emplace_back();
      zones_[n++].assign(name);  // reuses the string's storage
    }
    // Only the first n names are sorted, so the stale tail is ignored.
    std::sort(zones_.begin(), zones_.begin() + static_cast<std::ptrdiff_t>(n));
    std::optional<double> best;
    for (std::size_t i = 0; i < n; ++i) {
      zonePath_.assign(zones_[i]).append("/temp");
      // zonePath_ is relative to the thermal directory's descriptor. A zone whose temp file cannot
      // be read is skipped, not fatal.
      if (!buf_.load(dirfd(dir.get()), zonePath_.c_str()).ok()) continue;
      std::optional<double> t = parseThermalZone(buf_.view());
      if (t && (!best || *t > *best)) best = t;
    }
    return best;
  } catch (...) {
    return std::nullopt;  // only allocation can throw here; temperature is optional
  }
}

int Collector::ReadProcessCount() {
  procfs::Dir dir = procfs::openDir(AT_FDCWD, roots_.proc.c_str());
  if (!dir) procfs::throwOsError("open", roots_.proc, errno);
  int count = 0;
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on error. Only errno
    // tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) procfs::throwOsError("readdirent", roots_.proc, errno);
      break;
    }
    int64_t pid = 0;
    // Only entries whose whole name parses as an integer are counted.
    if (procfs::parseInt(e->d_name, pid) != procfs::ParseErr::none) continue;
    if (procfs::entryIsDir(dirfd(dir.get()), e)) ++count;
  }
  return count;
}

}  // namespace metrics
