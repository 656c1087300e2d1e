#pragma once
// The health summary of one snapshot, its two number formatters and the
// spike rule of the correlation view.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/metrics.hpp"
#include "models/operations.hpp"

namespace operations {

// Five entries (CPU, Memory, Disk, Load, Network) rated from the snapshot;
// empty without one.
std::vector<models::ResourceHealth> BuildHealthSummary(const models::MetricsSnapshot* latest);

// "512 B" below 1024, then "1.5 KB" ... "3.2 EB" with one decimal. Differs
// from the alert texts' formatter (alerts/format.hpp), which takes a double.
std::string formatBytes(uint64_t n);
// "0 B/s", "1.5 KB/s", "2048.0 MB/s": no unit above MB.
std::string formatRate(double x);

// Used memory and disk as percent of their totals; 0 for a zero total.
double memoryPercent(const models::MetricsSnapshot& s);
double diskPercent(const models::MetricsSnapshot& s);

// The resource that spiked over the snapshots: "cpu", "ram", "disk", "load"
// checked in that order, or empty (also for fewer than two snapshots).
std::string detectSpike(const std::vector<models::MetricsSnapshot>& snaps);

}  // namespace operations
