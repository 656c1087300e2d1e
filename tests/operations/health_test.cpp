// The health summary's ratings and texts, its two number formatters, and
// the spike rule.
#include "operations/health.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "alerts/format.hpp"

namespace {

// Every value sits well below the bounds: CPU 12.34%, memory 4 of 16 GiB (25%), disk 100 of 400
// GiB (25%), load 0.5, 1536 B/s received and 512 B/s sent. Each test then changes only the field
// it checks.
models::MetricsSnapshot Calm() {
  models::MetricsSnapshot s;
  s.CPUPercent = 12.34;
  s.MemoryUsed = 4ull << 30;
  s.MemoryTotal = 16ull << 30;
  s.DiskUsed = 100ull << 30;
  s.DiskTotal = 400ull << 30;
  s.Load1 = 0.5;
  s.Load5 = 0.25;
  s.Load15 = 1.125;
  s.NetworkRxRate = 1536;
  s.NetworkTxRate = 512;
  return s;
}

// Units step by 1024 and show one decimal from KB upward, while plain bytes print whole. 1048575
// stays in KB as 1024.0 instead of becoming MB. 3435973837 / 2^30 gives 3.2 GB, and UINT64_MAX
// reaches 16.0 EB.
TEST(OperationsFormat, FormatBytes) {
  struct Case {
    uint64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {3435973837ull, "3.2 GB"},
      {1ull << 40, "1.0 TB"},
      {1ull << 50, "1.0 PB"},
      {1ull << 60, "1.0 EB"},
      {UINT64_MAX, "16.0 EB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(operations::formatBytes(c.n), c.want);
  }
}

// The alert texts keep their own formatter (a double, with its own range
// rules); both give the same text for ordinary byte counts.
TEST(OperationsFormat, AlertFormatterStaysSeparate) {
  // Only values that both formatters render alike are compared; the two implementations are not
  // required to agree elsewhere.
  EXPECT_EQ(alerts::formatBytes(1536), "1.5 KB");
  EXPECT_EQ(operations::formatBytes(1536), "1.5 KB");
  EXPECT_EQ(alerts::formatBytes(512), "512 B");
  EXPECT_EQ(operations::formatBytes(512), "512 B");
}

// Rates below 1024 are rounded to whole bytes, so 512.4 gives 512 B/s. 2147483648 stays in MB as
// 2048.0 MB/s instead of moving to a larger unit.
TEST(OperationsFormat, FormatRate) {
  struct Case {
    double x;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B/s"},
      {512.4, "512 B/s"},
      {1023, "1023 B/s"},
      {1024, "1.0 KB/s"},
      {1536, "1.5 KB/s"},
      {1048575, "1024.0 KB/s"},
      {1048576, "1.0 MB/s"},
      {2147483648.0, "2048.0 MB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(operations::formatRate(c.x), c.want);
  }
}

// A null snapshot gives no entries at all, rather than five zeroed ones.
TEST(HealthSummary, NoSnapshotIsEmpty) {
  EXPECT_TRUE(operations::BuildHealthSummary(nullptr).empty());
}

// The entries come in a fixed order. Percentages show one decimal (12.34 gives 12.3%) and load
// shows two (1.125 gives 1.12). Memory and disk details show used bytes. The network value is the
// receive rate and its detail the send rate. Raw keeps the unrounded number.
TEST(HealthSummary, EntriesAndTexts) {
  auto s = Calm();
  auto h = operations::BuildHealthSummary(&s);
  ASSERT_EQ(h.size(), 5u);
  struct Want {
    const char* name;
    const char* metric;
    const char* status;
    const char* value;
    const char* detail;
    double raw;
  };
  const Want want[] = {
      {"CPU", "cpu", "healthy", "12.3%", "", 12.34},
      {"Memory", "ram", "healthy", "25.0%", "4.0 GB used", 25},
      {"Disk", "disk", "healthy", "25.0%", "100.0 GB used", 25},
      {"Load", "load", "healthy", "0.50", "5m: 0.25 \xC2\xB7 15m: 1.12", 0.5},
      {"Network", "network", "healthy", "1.5 KB/s", "\xE2\x86\x91 512 B/s", 1536},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(h[i].Name, want[i].name);
    EXPECT_EQ(h[i].Metric, want[i].metric);
    EXPECT_EQ(h[i].Status, want[i].status);
    EXPECT_EQ(h[i].Value, want[i].value);
    EXPECT_EQ(h[i].Detail, want[i].detail);
    EXPECT_DOUBLE_EQ(h[i].Raw, want[i].raw);
  }
  // The CPU entry carries no detail key; the others do.
  auto cpu = models::ToJson(h[0]);
  EXPECT_FALSE(cpu.contains("detail"));
  EXPECT_EQ(models::Dump(cpu),
            R"({"name":"CPU","status":"healthy","value":"12.3%","metric":"cpu","raw":12.34})");
  for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(models::ToJson(h[i]).contains("detail"));
}

TEST(HealthSummary, Bounds) {
  struct Case {
    const char* what;
    size_t entry;
    void (*set)(models::MetricsSnapshot&);
    const char* want;
  };
  // Each lower bound is inclusive. CPU warns at 80 and is critical at 95; memory at 85 and 95;
  // disk at 80 and 90; load at 4 and 8. Network stays healthy even at 1e12 B/s, and a zero memory
  // total rates healthy.
  const Case cases[] = {
      {"cpu 79.99", 0, [](auto& s) { s.CPUPercent = 79.99; }, "healthy"},
      {"cpu 80", 0, [](auto& s) { s.CPUPercent = 80; }, "warning"},
      {"cpu 94.99", 0, [](auto& s) { s.CPUPercent = 94.99; }, "warning"},
      {"cpu 95", 0, [](auto& s) { s.CPUPercent = 95; }, "critical"},
      {"memory 84.9", 1, [](auto& s) { s.MemoryUsed = 849, s.MemoryTotal = 1000; }, "healthy"},
      {"memory 85", 1, [](auto& s) { s.MemoryUsed = 85, s.MemoryTotal = 100; }, "warning"},
      {"memory 95", 1, [](auto& s) { s.MemoryUsed = 95, s.MemoryTotal = 100; }, "critical"},
      {"memory total 0", 1, [](auto& s) { s.MemoryUsed = 5, s.MemoryTotal = 0; }, "healthy"},
      {"disk 79.9", 2, [](auto& s) { s.DiskUsed = 799, s.DiskTotal = 1000; }, "healthy"},
      {"disk 80", 2, [](auto& s) { s.DiskUsed = 80, s.DiskTotal = 100; }, "warning"},
      {"disk 85", 2, [](auto& s) { s.DiskUsed = 85, s.DiskTotal = 100; }, "warning"},
      {"disk 90", 2, [](auto& s) { s.DiskUsed = 90, s.DiskTotal = 100; }, "critical"},
      {"load 3.99", 3, [](auto& s) { s.Load1 = 3.99; }, "healthy"},
      {"load 4", 3, [](auto& s) { s.Load1 = 4; }, "warning"},
      {"load 8", 3, [](auto& s) { s.Load1 = 8; }, "critical"},
      {"network huge", 4, [](auto& s) { s.NetworkRxRate = 1e12; }, "healthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Calm();
    c.set(s);
    auto h = operations::BuildHealthSummary(&s);
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[c.entry].Status, c.want);
  }
  auto s = Calm();
  // A zero memory total displays 0.0% rather than dividing by zero.
  s.MemoryTotal = 0;
  EXPECT_EQ(operations::BuildHealthSummary(&s)[1].Value, "0.0%");
}

TEST(DetectSpike, RuleOrder) {
  // Memory and disk are passed as percents and stored in tenths against a total of 1000, so 84.9
  // becomes 849 of 1000.
  auto snap = [](double cpu, double mem, double disk, double load) {
    models::MetricsSnapshot s;
    s.CPUPercent = cpu;
    s.MemoryUsed = static_cast<uint64_t>(mem * 10);
    s.MemoryTotal = 1000;
    s.DiskUsed = static_cast<uint64_t>(disk * 10);
    s.DiskTotal = 1000;
    s.Load1 = load;
    return s;
  };
  struct Case {
    const char* what;
    std::vector<models::MetricsSnapshot> snaps;
    const char* want;
  };
  // At least two snapshots are needed. Metrics are tried in the order cpu, ram, disk, load, and
  // the first that reaches its bound in either snapshot is returned. Values of 79.9, 84.9, 79.9
  // and 3.99 stay calm, while 85, 90, 80 and 4 spike.
  const Case cases[] = {
      {"none", {}, ""},
      {"one snapshot never spikes", {snap(99, 99, 99, 99)}, ""},
      {"cpu wins over memory", {snap(10, 99, 0, 0), snap(85, 10, 0, 0)}, "cpu"},
      {"memory when cpu stays at 79", {snap(79, 90, 0, 0), snap(50, 10, 0, 0)}, "ram"},
      {"memory at 84.9 is calm", {snap(0, 84.9, 0, 0), snap(0, 0, 0, 0)}, ""},
      {"disk before load", {snap(0, 0, 80, 9), snap(0, 0, 0, 0)}, "disk"},
      {"load last", {snap(0, 0, 0, 3.9), snap(0, 0, 0, 4)}, "load"},
      {"all calm", {snap(79.9, 84.9, 79.9, 3.99), snap(1, 1, 1, 1)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(operations::detectSpike(c.snaps), c.want);
  }
  // A zero memory total rates 0 percent, not a division by zero.
  models::MetricsSnapshot z;
  EXPECT_EQ(operations::detectSpike({z, z}), "");
}

}  // namespace
