#pragma once
// Readers of the host's kernel counters (/proc, /sys, statfs) and the
// Collector that turns successive reads into CPU percent and traffic rates.
//
// Each kernel file has a pure parser taking the file's text (for tests and
// reuse); the Collector's Read* methods are the one way to read the files,
// under roots that tests point at a fixture tree.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/procfs.hpp"

namespace metrics {

// Failure of a reader; what() is the message ("invalid cpu stat",
// "open /proc/stat: no such file or directory", ...).
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct cpuSample {
  uint64_t idle = 0;   // ticks in the idle column
  uint64_t total = 0;  // sum of all columns
};
struct ioSample {
  uint64_t read = 0, write = 0;  // bytes since boot
};
struct netSample {
  uint64_t rx = 0, tx = 0;  // bytes since boot, loopback excluded
};

// Where the kernel files live; tests point these at fixture trees.
struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string rootfs = "/";
};

struct MemInfo {
  uint64_t total = 0, available = 0;  // bytes
};
struct SwapInfo {
  uint64_t used = 0, total = 0;  // bytes
};
struct LoadAvg {
  double l1 = 0, l5 = 0, l15 = 0;
};

// --- pure parsers: the file's text in, numbers out; throw ReadError ---
cpuSample parseCPUSample(std::string_view statText);       // /proc/stat
MemInfo parseMemInfo(std::string_view meminfoText);        // /proc/meminfo
SwapInfo parseSwapInfo(std::string_view meminfoText);      // /proc/meminfo
ioSample parseDiskIOSample(std::string_view diskstatsText);  // /proc/diskstats
netSample parseNetSample(std::string_view netDevText);     // /proc/net/dev
LoadAvg parseLoadAvg(std::string_view loadavgText);        // /proc/loadavg
uint64_t parseUptime(std::string_view uptimeText);         // /proc/uptime
// One thermal zone's temp file, in degrees Celsius; absent when unparsable.
std::optional<double> parseThermalZone(std::string_view tempText);

// /proc/stat read into a caller-owned buffer and parsed; shared by the
// Collector and the application tracker, each with its own buffer.
cpuSample readCPUSample(procfs::FileBuffer& buf, const char* statPath);

// Holds the previous CPU, disk and network samples so that percent and rates
// come from the difference between two successive reads. Not thread-safe:
// one owner calls it.
class Collector {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Collector(Roots roots = {});

  // CPU busy percent since the previous successful read; 0 on the first.
  double ReadCPU();

  struct Memory {
    uint64_t used, total;
  };
  Memory ReadMemory();

  using Swap = SwapInfo;
  Swap ReadSwap();

  struct Disk {
    uint64_t used, total;
  };
  Disk ReadDisk();  // statfs on roots.rootfs

  // Totals since boot (a = read/rx, b = write/tx) and bytes per second since
  // the previous successful read (0 on the first).
  struct Traffic {
    uint64_t a, b;
    double rateA, rateB;
  };
  Traffic ReadDiskIO(Clock::time_point now = Clock::now());
  Traffic ReadNetwork(Clock::time_point now = Clock::now());

  using Load = LoadAvg;
  Load ReadLoad();
  uint64_t ReadUptime();
  // Largest thermal zone reading in degrees Celsius; absent when none can be
  // read. Never throws.
  std::optional<double> ReadTemperature();
  int ReadProcessCount();

 private:
  template <class Sample>
  struct Stamped {
    Sample s;
    Clock::time_point at;
  };
  // Totals of a new sample and their rates since the previous one, which it
  // then replaces; a and b pick the two counters.
  template <class Sample>
  static Traffic advance(std::optional<Stamped<Sample>>& prev, const Sample& s,
                         uint64_t Sample::*a, uint64_t Sample::*b, Clock::time_point now);

  Roots roots_;
  // Full paths built once, so a read costs no string work.
  std::string statPath_, meminfoPath_, diskstatsPath_, netDevPath_, loadavgPath_, uptimePath_,
      thermalDir_;
  procfs::FileBuffer buf_;
  std::vector<std::string> zones_;  // reused listing of thermal zones
  std::string zonePath_;

  std::optional<cpuSample> prevCPU_;
  std::optional<Stamped<ioSample>> prevIO_;
  std::optional<Stamped<netSample>> prevNet_;
};

}  // namespace metrics
