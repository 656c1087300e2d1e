/*
 * Maps the metrics_snapshots table to MetricsSnapshot values through one shared column list.
 * Insert binds a snapshot's fields in that order, Since and Between select the same columns and
 * decode each row with Read, and DeleteOlderThan prunes by recorded_at. Each call takes its own
 * connection from the shared pool, and only the two queries pass a deadline to Acquire.
 */
#include "metrics/store.hpp"

#include <string>

namespace metrics {

namespace {

// The columns in the order both statements use and Read expects.
#define TORVANE_SNAPSHOT_COLUMNS                                                               \
  "recorded_at, cpu_percent, memory_used, memory_total, swap_used, swap_total, disk_used, "    \
  "disk_total, disk_read_bytes, disk_write_bytes, disk_read_rate, disk_write_rate, "           \
  "network_rx_bytes, network_tx_bytes, network_rx_rate, network_tx_rate, load_1, load_5, "     \
  "load_15, temperature, uptime_seconds, processes_count"

// Decodes the current row by position, so index k must stay the k-th name in the column list.
// Unsigned counters come back through Int64 and are cast back to uint64_t. The temperature column
// goes through OptDouble because a missing temperature is stored as NULL.
models::MetricsSnapshot Read(const database::Statement& st) {
  models::MetricsSnapshot s;
  s.Timestamp = st.Time(0);
  s.CPUPercent = st.Double(1);
  s.MemoryUsed = static_cast<uint64_t>(st.Int64(2));
  s.MemoryTotal = static_cast<uint64_t>(st.Int64(3));
  s.SwapUsed = static_cast<uint64_t>(st.Int64(4));
  s.SwapTotal = static_cast<uint64_t>(st.Int64(5));
  s.DiskUsed = static_cast<uint64_t>(st.Int64(6));
  s.DiskTotal = static_cast<uint64_t>(st.Int64(7));
  s.DiskReadBytes = static_cast<uint64_t>(st.Int64(8));
  s.DiskWriteBytes = static_cast<uint64_t>(st.Int64(9));
  s.DiskReadRate = st.Double(10);
  s.DiskWriteRate = st.Double(11);
  s.NetworkRxBytes = static_cast<uint64_t>(st.Int64(12));
  s.NetworkTxBytes = static_cast<uint64_t>(st.Int64(13));
  s.NetworkRxRate = st.Double(14);
  s.NetworkTxRate = st.Double(15);
  s.Load1 = st.Double(16);
  s.Load5 = st.Double(17);
  s.Load15 = st.Double(18);
  s.Temperature = st.OptDouble(19);
  s.UptimeSeconds = static_cast<uint64_t>(st.Int64(20));
  s.ProcessesCount = static_cast<int>(st.Int64(21));
  return s;
}

}  // namespace

// Twenty-two placeholders, one per listed column; adding a column means changing this count, the
// Bind call below and Read together.
static constexpr const char* kInsertSQL =
    "INSERT INTO metrics_snapshots (" TORVANE_SNAPSHOT_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void Store::Insert(const models::MetricsSnapshot& s) {
  auto c = pool_->Acquire();
  auto st = c->Prepare(kInsertSQL);
  st.Bind(s.Timestamp, s.CPUPercent, s.MemoryUsed, s.MemoryTotal, s.SwapUsed, s.SwapTotal,
          s.DiskUsed, s.DiskTotal, s.DiskReadBytes, s.DiskWriteBytes, s.DiskReadRate,
          s.DiskWriteRate, s.NetworkRxBytes, s.NetworkTxBytes, s.NetworkRxRate, s.NetworkTxRate,
          s.Load1, s.Load5, s.Load15, s.Temperature, s.UptimeSeconds, s.ProcessesCount);
  st.Exec();
}

static constexpr const char* kSinceSQL =
    "SELECT " TORVANE_SNAPSHOT_COLUMNS
    " FROM metrics_snapshots WHERE recorded_at >= ? ORDER BY recorded_at ASC";

// An error from Read is not caught here, so one undecodable row fails the whole query, unlike
// Between.
std::vector<models::MetricsSnapshot> Store::Since(const util::Deadline& d, const util::Time& from) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kSinceSQL);
  st.Bind(from);
  std::vector<models::MetricsSnapshot> out;
  while (st.Step()) out.push_back(Read(st));
  return out;
}

static constexpr const char* kBetweenSQL =
    "SELECT " TORVANE_SNAPSHOT_COLUMNS
    " FROM metrics_snapshots WHERE recorded_at >= ? AND recorded_at <= ? ORDER BY recorded_at ASC";

std::vector<models::MetricsSnapshot> Store::Between(const util::Deadline& d,
                                                    const util::Time& from, const util::Time& to) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kBetweenSQL);
  st.Bind(from, to);
  std::vector<models::MetricsSnapshot> out;
  // Only Read sits inside the try: a database::Error from Read drops just that row, while one
  // thrown by Step still leaves the method.
  while (st.Step()) {
    try {
      out.push_back(Read(st));
    } catch (const database::Error&) {
      // An unreadable time text: the other rows still count.
    }
  }
  return out;
}

#undef TORVANE_SNAPSHOT_COLUMNS

static constexpr const char* kDeleteOlderThanSQL =
    "DELETE FROM metrics_snapshots WHERE recorded_at < ?";

// Acquires without a deadline, like Insert; the result of Exec is returned unchanged as the count
// of deleted rows.
int64_t Store::DeleteOlderThan(const util::Time& t) {
  auto c = pool_->Acquire();
  return c->Exec(kDeleteOlderThanSQL, t);
}

}  // namespace metrics
