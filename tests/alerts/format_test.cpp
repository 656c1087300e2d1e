// The alert vocabulary: metric values, byte rates and alert texts.
#include "alerts/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Non-finite inputs check how each formatter prints NaN and the infinities.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Below 1024, formatBytes prints whole bytes. Above that, it divides by 1024 per unit step and
// prints one decimal; for example, 13107200 / 1024 / 1024 = 12.5 gives "12.5 MB".
TEST(FormatBytesTest, UnitsAndRounding) {
  // 1024 to the sixth power is where the exabyte, the last unit, begins.
  const double e = std::pow(1024.0, 6);
  struct Case {
    double in;
    const char* want;
  };
  // 3.25 is exact in binary, so printing it with one decimal rounds the tie to even, giving "3.2
  // PB".
  static const Case kCases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1023.6, "1024 B"},  // below 1024, rounds up when printed
      {-5, "-5 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {10485760, "10.0 MB"},
      {13107200, "12.5 MB"},
      {26214400, "25.0 MB"},
      {31457280, "30.0 MB"},
      {std::pow(1024.0, 3) * 2, "2.0 GB"},
      {std::pow(1024.0, 4), "1.0 TB"},
      {std::pow(1024.0, 5) * 3.25, "3.2 PB"},
      {e, "1.0 EB"},
      // Past the last unit the number keeps E and grows.
      {e * 1024, "1024.0 EB"},
      {e * 1024 * 1024, "1048576.0 EB"},
      {kInf, "+Inf EB"},
      {kNaN, "NaN KB"},
      {-kInf, "-Inf B"},
  };
  for (const auto& c : kCases) EXPECT_EQ(alerts::formatBytes(c.in), c.want) << c.in;

  // The largest double neither ends the process nor loses its unit.
  const std::string big = alerts::formatBytes(std::numeric_limits<double>::max());
  EXPECT_TRUE(big.ends_with(".0 EB")) << big;
  // Divided by 1024 six times, the largest double is still about 291 digits long. The length check
  // therefore shows that the number is printed in full, with no exponent form.
  EXPECT_GT(big.size(), 290u);
}

TEST(MetricValueTest, Vocabulary) {
  models::MetricsSnapshot s;
  s.CPUPercent = 42.5;
  s.MemoryUsed = 50;
  s.MemoryTotal = 200;
  s.DiskUsed = 3;
  s.DiskTotal = 4;
  s.Load1 = 1.5;
  s.Load5 = 9;
  s.DiskReadRate = 10;
  s.DiskWriteRate = 20;
  s.NetworkRxRate = 30;
  s.NetworkTxRate = 5;
  s.SwapUsed = 99;
  s.SwapTotal = 100;
  struct Case {
    const char* metric;
    double want;
  };
  // Each expected value follows from the snapshot. ram is 50/200 = 25 and disk is 3/4 = 75.
  // disk_io is the larger of 10 and 20, and network the larger of 30 and 5. load takes Load1.
  // swap, wrong case, an empty name and a trailing space all give 0.
  static const Case kCases[] = {
      {"cpu", 42.5}, {"ram", 25},    {"disk", 75}, {"load", 1.5}, {"disk_io", 20},
      {"network", 30}, {"swap", 0}, {"CPU", 0},   {"", 0},       {"cpu ", 0},
  };
  for (const auto& c : kCases) EXPECT_DOUBLE_EQ(alerts::metricValue(c.metric, s), c.want) << c.metric;

  models::MetricsSnapshot zero;
  // A zero total gives 0 instead of a division result.
  EXPECT_EQ(alerts::metricValue("ram", zero), 0);
  EXPECT_EQ(alerts::metricValue("disk", zero), 0);

  // NaN in either direction makes the larger-of NaN.
  models::MetricsSnapshot nan = s;
  nan.DiskWriteRate = kNaN;
  nan.NetworkRxRate = kNaN;
  EXPECT_TRUE(std::isnan(alerts::metricValue("disk_io", nan)));
  EXPECT_TRUE(std::isnan(alerts::metricValue("network", nan)));
  // cpu passes the raw value through, so NaN comes back unchanged.
  nan.CPUPercent = kNaN;
  EXPECT_TRUE(std::isnan(alerts::metricValue("cpu", nan)));
}

// Titles put the uppercased level before a display name. Percentage metrics use one decimal and %,
// load and unknown metrics use two decimals, and rates use formatBytes plus "/s". An unknown
// metric keeps its raw name. Non-ASCII levels check uppercasing of multi-byte letters.
TEST(FormatAlertMessageTest, TitlesAndMessages) {
  struct Case {
    const char* metric;
    const char* level;
    double threshold;
    double value;
    const char* title;
    const char* message;
  };
  static const Case kCases[] = {
      {"cpu", "warning", 80, 85.3, "WARNING CPU Alert", "CPU is at 85.3% (threshold: 80.0%)"},
      {"ram", "critical", 95, 95.06, "CRITICAL Memory Alert", "Memory is at 95.1% (threshold: 95.0%)"},
      {"disk", "info", 70, 0.04, "INFO Disk Alert", "Disk is at 0.0% (threshold: 70.0%)"},
      {"load", "info", 4, 4.123, "INFO Load Average Alert", "Load Average is at 4.12 (threshold: 4.00)"},
      {"disk_io", "critical", 26214400, 31457280, "CRITICAL Disk I/O Alert",
       "Disk I/O is at 30.0 MB/s (threshold: 25.0 MB/s)"},
      {"network", "warning", 10485760, 13107200, "WARNING Network Alert",
       "Network is at 12.5 MB/s (threshold: 10.0 MB/s)"},
      {"network", "warning", 2048, 512, "WARNING Network Alert", "Network is at 512 B/s (threshold: 2.0 KB/s)"},
      {"swap", "warning", -1, 0, "WARNING swap Alert", "swap is at 0.00 (threshold: -1.00)"},
      {"cpu", "grün", 1, 2, "GRÜN CPU Alert", "CPU is at 2.0% (threshold: 1.0%)"},
      {"cpu", "ωμέγα", 1, 2, "ΩΜΈΓΑ CPU Alert", "CPU is at 2.0% (threshold: 1.0%)"},
  };
  for (const auto& c : kCases) {
    models::AlertRule r;
    r.Metric = c.metric;
    r.Level = c.level;
    r.Threshold = c.threshold;
    auto t = alerts::formatAlertMessage(r, c.value);
    EXPECT_EQ(t.title, c.title) << c.metric << " " << c.level;
    EXPECT_EQ(t.message, c.message) << c.metric << " " << c.level;
  }
}

TEST(FormatAlertMessageTest, UpperCaseOfOddInput) {
  struct Case {
    std::string in;
    std::string want;
  };
  static const Case kCases[] = {
      {"", ""},
      {"mixed Case 9", "MIXED CASE 9"},
      {"\xff" "a", "\xEF\xBF\xBD" "A"},          // a stray byte becomes U+FFFD
      {"\xC3", "\xEF\xBF\xBD"},                  // a cut sequence too
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"ǆ", "Ǆ"},
  };
  for (const auto& c : kCases) EXPECT_EQ(alerts::toUpper(c.in), c.want) << c.in;
}

TEST(FormatAlertMessageTest, FixedNumbers) {
  struct Case {
    double v;
    int precision;
    const char* want;
  };
  // 0.125 prints as "0.12" because the tie rounds to even, and negative zero keeps its sign.
  static const Case kCases[] = {
      {85.3, 2, "85.30"}, {80, 2, "80.00"}, {0.125, 2, "0.12"}, {-0.0, 1, "-0.0"},
      {kNaN, 2, "NaN"},   {kInf, 1, "+Inf"}, {-kInf, 0, "-Inf"},
  };
  for (const auto& c : kCases) EXPECT_EQ(alerts::formatFixed(c.v, c.precision), c.want) << c.v;
}

}  // namespace
