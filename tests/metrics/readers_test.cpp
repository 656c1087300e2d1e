/*
 * Tests the metric readers in two layers: free parse functions that turn /proc-style text into
 * samples, and a Collector that reads those files under a FixtureTree's roots. Each test writes
 * fixture files, builds a Collector from t.roots(), and compares either the results or the message
 * of a thrown ReadError. errorOf turns "nothing thrown" into an empty string, so one string
 * comparison covers both success and failure. The stateful tests run ordered steps against one
 * Collector, because it keeps the last good sample between calls and turns counter differences
 * into percentages and rates. The last test feeds every prefix of sample inputs to each parser to
 * check that it either returns or throws ReadError.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "metrics/app_tracker.hpp"
#include "metrics/collector.hpp"
#include "metrics/fixture_tree.hpp"

namespace metrics {
namespace {

using testing::FixtureTree;
using namespace std::chrono_literals;

// Runs f and returns the ReadError's message, or "" when nothing was thrown.
template <class F>
std::string errorOf(F&& f) {
  // Only ReadError is caught; any other exception escapes and fails the test as an error rather
  // than as a string mismatch.
  try {
    f();
  } catch (const ReadError& e) {
    return e.what();
  }
  return "";
}

// The first case sums every column of the aggregate line: 10+20+30+400+50+6+7+8 = 531, with idle
// 400, and the cpu0 line is ignored. The label must be "cpu" followed by a space, so a tab gives
// "cpu line not found". Fewer than four numbers is "invalid cpu stat", and a column error quotes
// the offending token.
TEST(MetricsReaders, ParseCPUSample) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t idle, total;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"all columns summed, idle is the fourth number",
       "cpu  10 20 30 400 50 6 7 8 0 0\ncpu0 5 10 15 200 25 3 3 4 0 0\n", 400, 531, ""},
      {"aggregate after other lines, no final newline", "intr 1 2\ncpu 1 2 3 4", 4, 10, ""},
      {"three numbers only", "cpu 1 2 3\n", 0, 0, "invalid cpu stat"},
      {"per-cpu lines only", "cpu0 1 2 3 4\ncpu1 1 2 3 4\n", 0, 0, "cpu line not found"},
      {"empty file", "", 0, 0, "cpu line not found"},
      {"label needs a blank", "cpu\t1 2 3 4\n", 0, 0, "cpu line not found"},
      {"bad column", "cpu 1 2 x 4\n", 0, 0, "parse \"x\": invalid syntax"},
      {"negative column", "cpu 1 2 -3 4\n", 0, 0, "parse \"-3\": invalid syntax"},
      {"column too large", "cpu 1 2 3 99999999999999999999\n", 0, 0,
       "parse \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // s lives outside the lambda so the parsed value survives errorOf; it is only compared when no
    // error is expected.
    cpuSample s;
    EXPECT_EQ(errorOf([&] { s = parseCPUSample(c.text); }), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(s.idle, c.idle);
      EXPECT_EQ(s.total, c.total);
    }
  }
}

// Traced percentages: step 2 stores total 1000 with idle 800 and returns 0. Step 3 has total 1200
// and idle 900, so the differences are 200 and 100, giving 50. Step 4 repeats those totals and
// returns 0 instead of dividing by zero. Step 5 fails to parse, so step 6 still measures from
// total 1200: 1400-1200 = 200 with 100 idle, giving 50. Step 7 adds 100 non-idle to the total, so
// the result is 100.
TEST(MetricsCollector, ReadCPUDifferences) {
  FixtureTree t;
  Collector col(t.roots());
  struct Step {
    const char* stat;  // nullptr: file missing
    double percent;
    std::string err;
  };
  const std::vector<Step> steps = {
      {nullptr, 0, "open " + t.path("proc/stat") + ": no such file or directory"},
      {"cpu 100 0 100 800 0\n", 0, ""},   // first read: no previous sample
      {"cpu 150 0 150 900 0\n", 50, ""},  // idle 100 of 200
      {"cpu 150 0 150 900 0\n", 0, ""},   // equal totals
      {"cpu 1 2 3\n", 0, "invalid cpu stat"},
      {"cpu 230 0 170 1000 0\n", 50, ""},  // measured from the last good sample
      {"cpu 230 0 170 1000 0 100\n", 100, ""},
  };
  // All steps share one tree and one Collector, so each written file and each stored sample
  // carries into the next step. Step 0 runs before any write, which is why proc/stat is absent.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    if (steps[i].stat) {
      t.write("proc/stat", steps[i].stat);
    }
    double got = -1;
    EXPECT_EQ(errorOf([&] { got = col.ReadCPU(); }), steps[i].err);
    if (steps[i].err.empty()) {
      EXPECT_DOUBLE_EQ(got, steps[i].percent);
    }
  }
}

// Memory used is MemTotal minus MemAvailable, converted from kB by multiplying by 1024, so
// 1000-250 gives 750*1024; MemFree plays no part. Swap used is SwapTotal minus SwapFree, so
// 2000-500 gives 1500. Without MemAvailable all memory counts as used. An available or free value
// above its total clamps used to total or to 0. An unparsable value counts as 0, and a repeated
// label overwrites the earlier one.
TEST(MetricsCollector, MemoryAndSwap) {
  // This is exactly 65536 bytes, the line length at which the meminfo scan stops; the 65535-byte
  // case just below it is still read.
  const std::string longLine(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string meminfo;
    uint64_t used, total, swapUsed, swapTotal;
  };
  const std::vector<Case> cases = {
      {"normal",
       "MemTotal:       1000 kB\nMemFree:          10 kB\nMemAvailable:    250 kB\n"
       "SwapTotal:      2000 kB\nSwapFree:        500 kB\n",
       750 * 1024, 1000 * 1024, 1500 * 1024, 2000 * 1024},
      {"no MemAvailable: all used, SwapTotal 0", "MemTotal: 1000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", 1000 * 1024,
       1000 * 1024, 0, 0},
      {"available above total", "MemTotal: 100 kB\nMemAvailable: 200 kB\n", 100 * 1024, 100 * 1024, 0, 0},
      {"free above total", "SwapTotal: 10 kB\nSwapFree: 20 kB\n", 0, 0, 0, 10 * 1024},
      {"garbage value counts 0, later label wins", "MemTotal: abc kB\nMemAvailable: 1 kB\nMemAvailable: x\n", 0, 0, 0,
       0},
      {"label must match exactly", "MemTotal 1000 kB\nMemTotal:: 5 kB\n", 0, 0, 0, 0},
      {"line under 64 KiB is read", std::string(65535, 'y') + "\nMemTotal: 8 kB\n", 8 * 1024, 8 * 1024, 0, 0},
      {"line of 64 KiB ends the scan", "MemTotal: 4 kB\n" + longLine + "\nMemTotal: 8 kB\n", 4 * 1024, 4 * 1024, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree and Collector per case keep cases independent; ReadMemory and ReadSwap both
    // parse the same meminfo file.
    FixtureTree t;
    t.write("proc/meminfo", c.meminfo);
    Collector col(t.roots());
    Collector::Memory m = col.ReadMemory();
    EXPECT_EQ(m.used, c.used);
    EXPECT_EQ(m.total, c.total);
    Collector::Swap s = col.ReadSwap();
    EXPECT_EQ(s.used, c.swapUsed);
    EXPECT_EQ(s.total, c.swapTotal);
  }
}

// loop, ram and dm- devices are skipped, while both the whole disk sda and its partition sda1 are
// counted. Read and write come from the sixth and tenth fields in 512-byte sectors: reads are
// 100+50 and writes are 200+60+7. sdb has only 13 fields and is skipped. sdc's unparsable read
// field adds 0, but its write field still counts.
TEST(MetricsReaders, DiskStatsSkipVirtualDevicesAndCountPartitions) {
  const char* text =
      "   7       0 loop0 100 0 1000 0 0 0 2000 0 0 0 0 0 0 0 0 0 0\n"
      "   1       1 ram1 100 0 1000 0 0 0 2000 0 0 0 0\n"
      " 253       0 dm-0 100 0 1000 0 0 0 2000 0 0 0 0 0 0 0 0 0 0\n"
      "   8       0 sda 10 0 100 0 20 0 200 0 0 0 0 0 0 0 0 0 0\n"
      "   8       1 sda1 5 0 50 0 6 0 60 0 0 0 0\n"
      "   8      16 sdb 1 0 900 0 1 0 900 0 0 0\n"  // 13 fields: skipped
      "   8      32 sdc 1 0 xx 0 1 0 7 0 0 0 0\n";  // unparsable column adds 0
  ioSample s = parseDiskIOSample(text);
  EXPECT_EQ(s.read, (100u + 50u) * 512);
  EXPECT_EQ(s.write, (200u + 60u + 7u) * 512);
}

// rx adds eth0 500, wlan0 100 and eth1 0, because "zz" counts as 0, giving 600. tx adds 700+200+50
// = 950. lo is skipped, wlan0 needs no space after its colon, and lines with two colons or too few
// fields are dropped.
TEST(MetricsReaders, NetDevSkipsLoopbackAndOddLines) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
      "  eth0: 500 5 0 0 0 0 0 0 700 7 0 0 0 0 0 0\n"
      "wlan0:100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
      " we:ird: 9999 1 0 0 0 0 0 0 9999 1 0 0 0 0 0 0\n"  // three parts
      " short: 1 2 3 4 5 6 7 8\n"                         // 8 fields
      "  eth1: zz 1 0 0 0 0 0 0 50 1 0 0 0 0 0 0\n";
  netSample s = parseNetSample(text);
  EXPECT_EQ(s.rx, 600u);
  EXPECT_EQ(s.tx, 950u);
  // The two header lines are skipped even when they look like data.
  EXPECT_EQ(parseNetSample("a: 1 0 0 0 0 0 0 0 1\nb: 1 0 0 0 0 0 0 0 1\n").rx, 0u);
}

// Both traffic readers share one rule: bytes since the last good read divided
// by the seconds between the two reads.
TEST(MetricsCollector, TrafficRatesPerElapsedSecond) {
  // Adapts each traffic source to the shared step table: write turns a pair of byte totals into
  // that source's file format, and read calls the Collector with an explicit time.
  struct Reader {
    const char* name;
    std::function<void(const FixtureTree&, uint64_t, uint64_t)> write;  // a and b in bytes
    std::function<Collector::Traffic(Collector&, Collector::Clock::time_point)> read;
    const char* file;
  };
  const std::vector<Reader> readers = {
      {"disk",
       [](const FixtureTree& t, uint64_t a, uint64_t b) {
         // diskstats holds sectors, so the totals are divided by 512; every step total is a
         // multiple of 512, so the round trip is exact. The 14-field line meets the length that
         // sdb missed.
         t.write("proc/diskstats", "8 0 sda 1 0 " + std::to_string(a / 512) + " 0 1 0 " + std::to_string(b / 512) +
                                       " 0 0 0 0\n");
       },
       [](Collector& c, Collector::Clock::time_point now) { return c.ReadDiskIO(now); }, "proc/diskstats"},
      {"network",
       [](const FixtureTree& t, uint64_t a, uint64_t b) {
         // Two throwaway header lines come first because the parser skips the first two lines; rx
         // is the first field after the colon and tx the ninth.
         t.write("proc/net/dev", "h1\nh2\n eth0: " + std::to_string(a) + " 0 0 0 0 0 0 0 " + std::to_string(b) +
                                     " 0 0 0 0 0 0 0\n");
       },
       [](Collector& c, Collector::Clock::time_point now) { return c.ReadNetwork(now); }, "proc/net/dev"},
  };
  struct Step {
    std::optional<std::pair<uint64_t, uint64_t>> totals;  // absent: file missing
    std::chrono::milliseconds at;
    double rateA, rateB;
  };
  // Traced: (3072-1024)/1 s = 2048. Then (7168-3072)/2 s = 2048. At 3000 ms again no time has
  // passed, so both rates are 0, yet the sample 8192/2560 is still stored. The last step therefore
  // gives (8704-8192)/0.5 = 1024 and (3584-2560)/0.5 = 2048; measuring from 7168 would have given
  // 3072.
  const std::vector<Step> steps = {
      {std::pair<uint64_t, uint64_t>{1024, 2048}, 0ms, 0, 0},  // first read
      {std::pair<uint64_t, uint64_t>{3072, 2560}, 1000ms, 2048, 512},
      {std::pair<uint64_t, uint64_t>{7168, 2560}, 3000ms, 2048, 0},  // 4096 bytes over 2 s
      {std::pair<uint64_t, uint64_t>{8192, 2560}, 3000ms, 0, 0},     // no time passed
      {std::nullopt, 3200ms, 0, 0},                                  // failure keeps the previous sample
      {std::pair<uint64_t, uint64_t>{8704, 3584}, 3500ms, 1024, 2048},
  };
  for (const auto& r : readers) {
    FixtureTree t;
    Collector col(t.roots());
    // Each read gets an explicit time offset from t0, so elapsed seconds are exact rather than
    // taken from the wall clock.
    const auto t0 = Collector::Clock::time_point{} + 100s;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(std::string(r.name) + " step " + std::to_string(i));
      const Step& s = steps[i];
      if (!s.totals) {
        // Removing the file makes the read throw an open error, and no values are checked. The
        // stored sample from the previous step is left for the next good read.
        t.remove(r.file);
        EXPECT_EQ(errorOf([&] { r.read(col, t0 + s.at); }),
                  "open " + t.path(r.file) + ": no such file or directory");
        continue;
      }
      r.write(t, s.totals->first, s.totals->second);
      Collector::Traffic got = r.read(col, t0 + s.at);
      // a and b echo the cumulative totals just read, independent of the computed rates.
      EXPECT_EQ(got.a, s.totals->first);
      EXPECT_EQ(got.b, s.totals->second);
      EXPECT_DOUBLE_EQ(got.rateA, s.rateA);
      EXPECT_DOUBLE_EQ(got.rateB, s.rateB);
    }
  }
}

// loadavg takes three doubles: an unparsable field silently gives 0 and "+2e0" parses as 2, while
// fewer than three fields is an error. Uptime truncates the first field to whole seconds, so
// 12345.99 becomes 12345 and 0.7 becomes 0. Blank input is "invalid uptime", and unlike loadavg a
// bad number is an error that names the token.
TEST(MetricsCollector, LoadAndUptime) {
  struct LoadCase {
    std::string text;
    double l1, l5, l15;
    std::string err;
  };
  const std::vector<LoadCase> loads = {
      {"0.50 1.25 2.00 1/123 4567\n", 0.5, 1.25, 2.0, ""},
      {"x 1 +2e0", 0, 1, 2, ""},  // unparsable field gives 0
      {"1 2\n", 0, 0, 0, "invalid loadavg"},
      {"", 0, 0, 0, "invalid loadavg"},
  };
  for (const auto& c : loads) {
    SCOPED_TRACE("loadavg: " + c.text);
    FixtureTree t;
    t.write("proc/loadavg", c.text);
    Collector col(t.roots());
    Collector::Load l{};
    EXPECT_EQ(errorOf([&] { l = col.ReadLoad(); }), c.err);
    if (c.err.empty()) {
      EXPECT_DOUBLE_EQ(l.l1, c.l1);
      EXPECT_DOUBLE_EQ(l.l5, c.l5);
      EXPECT_DOUBLE_EQ(l.l15, c.l15);
    }
  }

  struct UptimeCase {
    std::string text;
    uint64_t secs;
    std::string err;
  };
  const std::vector<UptimeCase> uptimes = {
      {"12345.99 54321.00\n", 12345, ""},
      {"0.7", 0, ""},
      {"", 0, "invalid uptime"},
      {" \n\t", 0, "invalid uptime"},
      {"abc 1.0\n", 0, "parse \"abc\": invalid syntax"},
      {"1e999 1\n", 0, "parse \"1e999\": value out of range"},
  };
  for (const auto& c : uptimes) {
    SCOPED_TRACE("uptime: " + c.text);
    FixtureTree t;
    t.write("proc/uptime", c.text);
    Collector col(t.roots());
    uint64_t got = 1;
    EXPECT_EQ(errorOf([&] { got = col.ReadUptime(); }), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(got, c.secs);
    }
  }
}

// Each thermal_zone entry's temp is read in thousandths of a degree and divided by 1000, and the
// largest value wins. Negative values are accepted, so -5000 beats -7000 and gives -5.0.
// Unreadable, unparsable or missing temp files are skipped, and nullopt means no zone gave a
// value. Other entries such as cooling_device0 are ignored even when their value is higher.
TEST(MetricsCollector, Temperature) {
  // Zone directory name -> content of its temp file; "<dir>" makes temp a
  // directory (unreadable), "<none>" leaves it out.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> zones;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"largest zone wins", {{"thermal_zone0", "45000"}, {"thermal_zone1", "52000\n"}}, 52.0},
      {"unreadable zone ignored", {{"thermal_zone0", "45000\n"}, {"thermal_zone1", "<dir>"}}, 45.0},
      {"garbage and missing files skipped", {{"thermal_zone0", "hot\n"}, {"thermal_zone2", "<none>"}}, std::nullopt},
      {"no range check", {{"thermal_zone3", "-5000"}, {"thermal_zone10", "-7000"}}, -5.0},
      {"other entries ignored", {{"cooling_device0", "99000"}, {"thermal_zone0", "30500"}}, 30.5},
      {"no thermal directory", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree t;
    for (const auto& [zone, content] : c.zones) {
      std::string dir = "sys/class/thermal/" + zone;
      if (content == "<dir>") {
        t.mkdir(dir + "/temp");
      } else if (content == "<none>") {
        t.mkdir(dir);
      } else {
        t.write(dir + "/temp", content);
      }
    }
    Collector col(t.roots());
    EXPECT_EQ(col.ReadTemperature(), c.want);
  }
}

// Only directory entries with numeric names count, so 1 and 4242 give 2. sys is not numeric and 77
// is a plain file. 9999 is a symlink that resolves to the 4242 directory, so its exclusion shows
// links are not followed.
TEST(MetricsCollector, ProcessCountAndDisk) {
  FixtureTree t;
  t.mkdir("proc/1");
  t.mkdir("proc/4242");
  t.mkdir("proc/sys");
  t.write("proc/77", "");          // a file, not a process
  t.symlink("4242", "proc/9999");  // a link, not a directory
  Collector col(t.roots());
  EXPECT_EQ(col.ReadProcessCount(), 2);

  // ReadDisk reports a real filesystem, so only relations that hold on any machine are checked.
  Collector::Disk d = col.ReadDisk();
  EXPECT_GT(d.total, 0u);
  EXPECT_LE(d.used, d.total);
}

// Each missing file is reported as "open <path>: <OS error>"; the process count names the proc
// directory itself. The fd count is taken before the tree exists and compared at the end, which
// checks that the failing reads leave no descriptors open.
TEST(MetricsReaders, MissingFilesReportTheOSError) {
  const int fdsBefore = testing::openFdCount();
  FixtureTree t;  // empty tree
  Collector col(t.roots());
  const std::string proc = t.path("proc");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"stat", [&] { col.ReadCPU(); }, "open " + proc + "/stat: no such file or directory"},
      {"memory", [&] { col.ReadMemory(); }, "open " + proc + "/meminfo: no such file or directory"},
      {"swap", [&] { col.ReadSwap(); }, "open " + proc + "/meminfo: no such file or directory"},
      {"diskstats", [&] { col.ReadDiskIO(); }, "open " + proc + "/diskstats: no such file or directory"},
      {"net/dev", [&] { col.ReadNetwork(); }, "open " + proc + "/net/dev: no such file or directory"},
      {"loadavg", [&] { col.ReadLoad(); }, "open " + proc + "/loadavg: no such file or directory"},
      {"uptime", [&] { col.ReadUptime(); }, "open " + proc + "/uptime: no such file or directory"},
      {"process count", [&] { col.ReadProcessCount(); }, "open " + proc + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.call), c.err);
  }
  // This Collector shares the empty proc and sys roots but points its third root at a path that
  // does not exist. ReadDisk's error then carries no path, while ReadTemperature returns nullopt
  // instead of throwing.
  Collector noRoot(Roots{proc, t.path("sys"), t.path("nowhere")});
  EXPECT_EQ(errorOf([&] { noRoot.ReadDisk(); }), "no such file or directory");
  EXPECT_EQ(noRoot.ReadTemperature(), std::nullopt);

  // A read failure on a file read whole is reported too.
  t.mkdir("proc/loadavg");
  // The directory is created after col was built, and the error now changes from open to read. So
  // each call opens the path afresh, and a directory at a file path fails only when it is read.
  EXPECT_EQ(errorOf([&] { col.ReadLoad(); }), "read " + proc + "/loadavg: is a directory");
  EXPECT_EQ(testing::openFdCount(), fdsBefore);
}

// Every prefix of real-looking files, and some noise, gives numbers or a
// ReadError, never anything worse.
TEST(MetricsReaders, TruncatedAndGarbageInput) {
  // Shaped like each parser's input, plus process stat lines, one of them with a command name
  // containing ')', an io block and one string of raw bytes.
  const std::vector<std::string> samples = {
      "cpu  4705 356 584 3699 23 23 0 0 0 0\ncpu0 1393280 32966 572056 13343292 6130 0 17875 0 23933 0\n",
      "MemTotal:       16303428 kB\nMemAvailable:    9347480 kB\nSwapTotal: 1024 kB\nSwapFree: 512 kB\n",
      "   8       0 sda 10 0 100 0 20 0 200 0 0 0 0 0 0 0 0 0 0\n",
      "h1\nh2\n  eth0: 500 5 0 0 0 0 0 0 700 7 0 0 0 0 0 0\n",
      "0.50 1.25 2.00 1/123 4567\n",
      "12345.99 54321.00\n",
      "1 (init) S 0 1 1 0 -1 4194560 100 200 3 4 70 30 0 0 20 0 1 0 5\n",
      "7 (a) b) S 1 1 1 0 -1 4194304 0 0 0 0 5 6 0 0 20 0 1 0 100 8192000 33 18446744073709551615\n",
      "rchar: 10\nwchar: 20\nread_bytes: 30\nwrite_bytes: 40\n",
      std::string("\0\xff\x80:cpu \t\r\n:::\n\n", 16),
  };
  for (const auto& full : samples) {
    // n runs up to and including full.size(), so both the empty prefix and the whole sample are
    // tried; the string_view keeps any embedded NUL bytes.
    for (std::size_t n = 0; n <= full.size(); ++n) {
      std::string_view text(full.data(), n);
      auto attempt = [&](auto&& f) {
        try {
          f();
        } catch (const ReadError&) {
        }
      };
      // Only these three parsers may throw ReadError; the rest are called bare, so any exception
      // from them fails the test.
      attempt([&] { parseCPUSample(text); });
      attempt([&] { parseLoadAvg(text); });
      attempt([&] { parseUptime(text); });
      parseMemInfo(text);
      parseSwapInfo(text);
      parseDiskIOSample(text);
      parseNetSample(text);
      parseThermalZone(text);
      parseProcStatCPU(text);
      parseProcStat(text);
      procMetrics m;
      // parseProcIO fills an existing procMetrics instead of returning one.
      parseProcIO(text, m);
      normalizeAppName(text);
    }
  }
}

}  // namespace
}  // namespace metrics
