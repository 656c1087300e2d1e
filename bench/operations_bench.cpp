// Cost of the operations views and reports over a large database: 1,000,000
// log lines over the last 48 hours, 10,000 alerts over the last 10 days and
// 25 hours of snapshots every 10 seconds. The database is built once per
// run in a scratch directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "database/db.hpp"
#include "operations/reports.hpp"
#include "operations/store.hpp"

namespace {

using namespace std::chrono;

// Holds the scratch directory, the database, the operations store and the snapshot handed to the
// views as the latest reading. Every benchmark in this file shares one instance.
struct Fixture {
  std::string dir;
  std::unique_ptr<database::DB> db;
  std::unique_ptr<operations::Store> store;
  models::MetricsSnapshot latest;

  // The whole data set is inserted in one transaction. ANALYZE then gives SQLite's planner
  // statistics, so the views are timed on the plans a filled database gets.
  Fixture() {
    char tmpl[] = "/tmp/torvane-ops-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("ADMIN_PASSWORD", "Bench123!", 1);
    db = database::DB::Connect(dir);
    auto c = db->SQL->Acquire();
    // Log i is dated i*172800/1000000 seconds ago in integer arithmetic, so i = 1,000,000 is 48 h
    // back and about six lines share each second. Severity: i % 20 == 0 is critical, other
    // multiples of 10 are error, then multiples of 7 are warning, and the rest are info. Source
    // ids (i % 20) + 1 cover the 20 sources created first.
    c->ExecScript(R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
INSERT INTO log_sources (name, type, path) SELECT 'source' || i, 'syslog', '/var/log/s' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
INSERT INTO logs (source_id, timestamp, severity, hostname, service, message, raw)
SELECT (i % 20) + 1,
       strftime('%Y-%m-%d %H:%M:%S', 'now', '-' || (i * 172800 / 1000000) || ' seconds') || '+00:00',
       CASE WHEN i % 20 = 0 THEN 'critical' WHEN i % 10 = 0 THEN 'error'
            WHEN i % 7 = 0 THEN 'warning' ELSE 'info' END,
       'host', 'svc', 'message number ' || (i % 1000) || ' from the bench',
       'raw line ' || i || ' message number ' || (i % 1000)
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO alerts (rule_id, metric, level, status, title, message, value, threshold, created_at)
SELECT 2, 'cpu', CASE WHEN i % 3 = 0 THEN 'critical' ELSE 'warning' END,
       CASE WHEN i % 5 = 0 THEN 'active' ELSE 'resolved' END,
       'WARNING CPU Alert', 'CPU is at 85.3% (threshold: 80.0%)', 85.3, 80,
       strftime('%Y-%m-%d %H:%M:%S', 'now', '-' || (i * 864000 / 10000) || ' seconds') || '+00:00'
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 8999)
INSERT INTO metrics_snapshots (recorded_at, cpu_percent, memory_used, memory_total, swap_used,
  swap_total, disk_used, disk_total, disk_read_bytes, disk_write_bytes, disk_read_rate,
  disk_write_rate, network_rx_bytes, network_tx_bytes, network_rx_rate, network_tx_rate,
  load_1, load_5, load_15, temperature, uptime_seconds, processes_count)
SELECT strftime('%Y-%m-%d %H:%M:%S', 'now', '-' || (i * 10) || ' seconds') || '+00:00',
       (i % 100), 4000000000, 16000000000, 0, 0, 100000000000, 400000000000, 0, 0, 0, 0, 0, 0,
       1000, 500, 1.5, 1.2, 1.0, 45.0, 100000, 200
FROM n;
COMMIT;
ANALYZE;
)SQL");
    // The store is created only after the data is loaded and analysed.
    store = std::make_unique<operations::Store>(db->SQL);
    // Only CPU and memory are set on the snapshot; every other field keeps its default.
    latest.CPUPercent = 42;
    latest.MemoryUsed = 4000000000;
    latest.MemoryTotal = 16000000000;
  }
  ~Fixture() {
    db->Close();
    std::filesystem::remove_all(dir);
  }
};

// The fixture is built on first use, before that benchmark's loop, and lives until the process
// exits. The destructor then closes the database and deletes the directory.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Overview(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->GetOverview({}, &f.latest, true));
}
BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond);

void BM_Timeline(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->GetTimeline({}, "", "", 50));
}
BENCHMARK(BM_Timeline)->Unit(benchmark::kMillisecond);

void BM_Correlate(benchmark::State& state) {
  auto& f = F();
  // Twelve hours back lies inside both the 48 h of logs and the 10 days of alerts. The argument
  // sets the window to 5 or 60 minutes.
  auto at = util::Time::NowUTC().Add(-hours(12));
  auto window = minutes(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(f.store->Correlate({}, at, window));
}
BENCHMARK(BM_Correlate)->Arg(5)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  auto& f = F();
  // In the seeded messages, "number 999 " with its trailing space occurs only where i % 1000 ==
  // 999, which is 1,000 of the million lines. The result is capped at 20.
  for (auto _ : state) benchmark::DoNotOptimize(f.store->GlobalSearch({}, "number 999 ", 20));
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

void BM_HealthReport(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    // Each iteration covers a 24-hour report plus its HTML export.
    auto r = f.store->GenerateHealthReport({}, 24, &f.latest);
    benchmark::DoNotOptimize(operations::ExportHealthHTML(r));
  }
}
BENCHMARK(BM_HealthReport)->Unit(benchmark::kMillisecond);

void BM_AlertReport(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    // The argument is in days: 1 gives 24 hours and 7 gives 168 hours, the latter reaching back
    // into older alerts.
    auto r = f.store->GenerateAlertReport({}, 24 * state.range(0));
    benchmark::DoNotOptimize(operations::ExportAlertCSV(r));
  }
}
BENCHMARK(BM_AlertReport)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);

void BM_LogReport(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    // Same day-based argument as the alert report. Logs only go back 48 h, so the 7-day report
    // covers every stored line.
    auto r = f.store->GenerateLogReport({}, 24 * state.range(0));
    benchmark::DoNotOptimize(operations::ExportLogHTML(r));
  }
}
BENCHMARK(BM_LogReport)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);

}  // namespace
