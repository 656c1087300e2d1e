#pragma once
// The alert vocabulary: which value of a sample each rule metric names, how
// that value is shown, and the title and message of an alert.
#include <string>
#include <string_view>

#include "models/alert.hpp"
#include "models/metrics.hpp"

namespace alerts {

// The rule metric names with a meaning; any other text has the value 0.
inline constexpr std::string_view kMetricCPU = "cpu";
inline constexpr std::string_view kMetricRAM = "ram";
inline constexpr std::string_view kMetricDisk = "disk";
inline constexpr std::string_view kMetricLoad = "load";
inline constexpr std::string_view kMetricDiskIO = "disk_io";
inline constexpr std::string_view kMetricNetwork = "network";

// The value of `metric` in the sample (names compared exactly). The byte
// rates take the larger direction; a NaN in either gives NaN, so such a
// sample opens and resolves nothing.
double metricValue(std::string_view metric, const models::MetricsSnapshot& s);

// "CPU", "Memory", ...; the metric text itself for unknown metrics.
std::string metricDisplayName(std::string_view metric);

// A value or threshold as the alert texts show it: "85.3%", "4.12",
// "12.5 MB/s".
std::string formatMetricValue(std::string_view metric, double v);

// "512 B", "1.5 KB", "10.0 MB" ... up to E. Numbers of 1024^7 and more stay
// in E ("2048.0 EB"); infinities and NaN print as "+Inf", "-Inf", "NaN".
std::string formatBytes(double b);

struct AlertText {
  std::string title;    // "WARNING CPU Alert"
  std::string message;  // "CPU is at 85.3% (threshold: 80.0%)"
};
AlertText formatAlertMessage(const models::AlertRule& rule, double value);

// Upper case of ASCII and of every other letter with a simple Unicode
// mapping; bytes that are not UTF-8 become U+FFFD.
std::string toUpper(std::string_view s);

// printf's "%.Nf", except that non-finite numbers print as "NaN", "+Inf" and
// "-Inf" rather than the C library's "nan" and "inf".
std::string formatFixed(double v, int precision);

}  // namespace alerts
