#pragma once
// A warning CPU alert as the engine would open it, for tests of its JSON and
// of the notification texts.
#include <chrono>
#include <cstdint>

#include "models/alert.hpp"

namespace testsupport {

inline models::Alert WarningCPUAlert(int64_t id) {
  models::Alert a;
  a.ID = id;
  a.RuleID = 2;
  a.Metric = "cpu";
  a.Level = "warning";
  a.Status = "active";
  a.Title = "WARNING CPU Alert";
  a.Message = "CPU is at 85.3% (threshold: 80.0%)";
  a.Value = 85.3;
  a.Threshold = 80;
  a.CreatedAt = util::Time::FromUTC(util::SysNanos(std::chrono::seconds(1700000000)));
  return a;
}

}  // namespace testsupport
