#pragma once
// Records of the metrics subsystem shared over the API.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.hpp"
#include "util/time.hpp"

namespace models {

// One sample of the host. Never changed once collected.
struct MetricsSnapshot {
  util::Time Timestamp;  // UTC
  double CPUPercent = 0;
  uint64_t MemoryUsed = 0;
  uint64_t MemoryTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapTotal = 0;
  uint64_t DiskUsed = 0;
  uint64_t DiskTotal = 0;
  uint64_t DiskReadBytes = 0;
  uint64_t DiskWriteBytes = 0;
  double DiskReadRate = 0;
  double DiskWriteRate = 0;
  uint64_t NetworkRxBytes = 0;
  uint64_t NetworkTxBytes = 0;
  double NetworkRxRate = 0;
  double NetworkTxRate = 0;
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  std::optional<double> Temperature;
  uint64_t UptimeSeconds = 0;
  int ProcessesCount = 0;
};

Json ToJson(const MetricsSnapshot& s);

// One application in the top-applications answer.
struct ApplicationUsage {
  std::string Name;
  double CPUPercent = 0;
  uint64_t MemoryBytes = 0;
  double DiskReadRate = 0;
  double DiskWriteRate = 0;
  double NetworkRxRate = 0;
  double NetworkTxRate = 0;
  int ProcessCount = 0;
};

Json ToJson(const ApplicationUsage& a);

}  // namespace models
