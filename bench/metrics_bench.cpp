// Cost of the once-a-second metric reads against this machine's real /proc.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "metrics/app_tracker.hpp"
#include "metrics/collector.hpp"

namespace {

// Everything the sampling task reads in one second: one snapshot's readers
// plus the application baseline.
void BM_SamplingSecond(benchmark::State& state) {
  metrics::Collector col;
  metrics::ApplicationTracker tracker;
  col.ReadCPU();
  col.ReadDiskIO();
  col.ReadNetwork();
  tracker.Sample();
  int procs = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(col.ReadCPU());
    benchmark::DoNotOptimize(col.ReadMemory());
    benchmark::DoNotOptimize(col.ReadSwap());
    benchmark::DoNotOptimize(col.ReadDisk());
    benchmark::DoNotOptimize(col.ReadDiskIO());
    benchmark::DoNotOptimize(col.ReadNetwork());
    benchmark::DoNotOptimize(col.ReadLoad());
    benchmark::DoNotOptimize(col.ReadUptime());
    procs = col.ReadProcessCount();  // reported below, so kept
    benchmark::DoNotOptimize(col.ReadTemperature());
    tracker.Sample();
  }
  state.counters["processes"] = procs;
}
BENCHMARK(BM_SamplingSecond)->Unit(benchmark::kMicrosecond);

void BM_TrackerSample(benchmark::State& state) {
  metrics::ApplicationTracker tracker;
  for (auto _ : state) tracker.Sample();
  state.counters["processes"] = metrics::Collector().ReadProcessCount();
}
BENCHMARK(BM_TrackerSample)->Unit(benchmark::kMicrosecond);

// A query measures, then takes a new baseline: two scans plus naming. The
// pause lets the kernel's CPU counters move so the answer is not the cheap
// empty one.
void BM_TopApplications(benchmark::State& state) {
  metrics::ApplicationTracker tracker;
  tracker.Sample();
  std::size_t apps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    state.ResumeTiming();
    auto top = tracker.TopApplications(50);
    apps = top.size();
    benchmark::DoNotOptimize(top);
  }
  state.counters["apps"] = static_cast<double>(apps);
}
BENCHMARK(BM_TopApplications)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace
