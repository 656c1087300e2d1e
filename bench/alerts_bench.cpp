// Cost of one alert evaluation on the sampling thread: the 16 seeded rules
// against a sample that changes no alert, on a database file in a scratch
// directory (the server's own settings: write-ahead journal, statement cache).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "alerts/engine.hpp"
#include "alerts/store.hpp"
#include "database/db.hpp"

namespace {

class ScratchDB {
 public:
  ScratchDB() {
    char tmpl[] = "/tmp/torvane-alerts-bench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("ADMIN_PASSWORD", "Bench-only-9x", 0);
    db = database::DB::Connect(dir_);
  }
  ~ScratchDB() {
    db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<database::DB> db;

 private:
  std::string dir_;
};

models::MetricsSnapshot Quiet(double cpu) {
  models::MetricsSnapshot s;
  s.CPUPercent = cpu;
  s.MemoryTotal = 100;
  s.MemoryUsed = 10;
  s.DiskTotal = 100;
  s.DiskUsed = 10;
  s.Load1 = 0.5;
  s.DiskReadRate = 1000;
  s.NetworkRxRate = 1000;
  return s;
}

// Every rule below its threshold and nothing open: two reads, no write.
void BM_EvaluateNoChange(benchmark::State& state) {
  ScratchDB scratch;
  auto store = std::make_shared<alerts::Store>(scratch.db->SQL);
  alerts::Engine engine(store, [](const models::Alert&) {});
  const auto snap = Quiet(5);
  engine.Evaluate(snap);
  for (auto _ : state) engine.Evaluate(snap);
  state.counters["rules"] = static_cast<double>(store->ListRules({}).size());
}
BENCHMARK(BM_EvaluateNoChange)->Unit(benchmark::kMicrosecond);

// Two CPU alerts open and the value held in their band: the same reads with
// open rows to match.
void BM_EvaluateHeldOpen(benchmark::State& state) {
  ScratchDB scratch;
  auto store = std::make_shared<alerts::Store>(scratch.db->SQL);
  alerts::Engine engine(store, [](const models::Alert&) {});
  const auto snap = Quiet(85);
  engine.Evaluate(snap);
  engine.WaitForNotifications();
  for (auto _ : state) engine.Evaluate(snap);
  state.counters["open"] = static_cast<double>(store->OpenAlerts({}).size());
}
BENCHMARK(BM_EvaluateHeldOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
