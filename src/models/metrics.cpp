/*
 * Turns the two metrics records into JSON objects for the API, one snake_case key per field.
 * Counters and totals go out as unsigned integers, rates and percents as doubles, and the snapshot
 * time through TimeJson.
 */
#include "models/metrics.hpp"

namespace models {

Json ToJson(const MetricsSnapshot& s) {
  Json j = Json::object();
  j["timestamp"] = TimeJson(s.Timestamp);
  j["cpu_percent"] = s.CPUPercent;
  j["memory_used"] = s.MemoryUsed;
  j["memory_total"] = s.MemoryTotal;
  j["swap_used"] = s.SwapUsed;
  j["swap_total"] = s.SwapTotal;
  j["disk_used"] = s.DiskUsed;
  j["disk_total"] = s.DiskTotal;
  j["disk_read_bytes"] = s.DiskReadBytes;
  j["disk_write_bytes"] = s.DiskWriteBytes;
  j["disk_read_rate"] = s.DiskReadRate;
  j["disk_write_rate"] = s.DiskWriteRate;
  j["network_rx_bytes"] = s.NetworkRxBytes;
  j["network_tx_bytes"] = s.NetworkTxBytes;
  j["network_rx_rate"] = s.NetworkRxRate;
  j["network_tx_rate"] = s.NetworkTxRate;
  j["load_1"] = s.Load1;
  j["load_5"] = s.Load5;
  j["load_15"] = s.Load15;
  // Temperature is the only optional field. With no reading the key is left out rather than
  // written as null, so clients must test whether it is present.
  if (s.Temperature) j["temperature"] = *s.Temperature;
  j["uptime_seconds"] = s.UptimeSeconds;
  j["processes_count"] = s.ProcessesCount;
  return j;
}

Json ToJson(const ApplicationUsage& a) {
  Json j = Json::object();
  j["name"] = a.Name;
  j["cpu_percent"] = a.CPUPercent;
  j["memory_bytes"] = a.MemoryBytes;
  j["disk_read_rate"] = a.DiskReadRate;
  j["disk_write_rate"] = a.DiskWriteRate;
  j["network_rx_rate"] = a.NetworkRxRate;
  j["network_tx_rate"] = a.NetworkTxRate;
  j["process_count"] = a.ProcessCount;
  return j;
}

}  // namespace models
