// The periodic-task helper: first run, stopping, dropped ticks, no overlap.
#include "util/periodic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono;
using util::PeriodicTask;

// Polls until pred holds or the limit passes.
template <class Pred>
bool WaitFor(Pred pred, milliseconds limit = milliseconds(5000)) {
  for (auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return pred();
}

TEST(PeriodicTask, FirstRunAfterTheDelayOrAtOnce) {
  struct Case {
    const char* name;
    milliseconds delay;
    bool runsSoon;
  } cases[] = {{"no delay runs at once", milliseconds(0), true},
               {"a delay of an hour waits", hours(1), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    PeriodicTask t;
    t.Start("test", hours(1), c.delay, [&] { ++runs; });
    EXPECT_EQ(WaitFor([&] { return runs.load() > 0; }, milliseconds(c.runsSoon ? 5000 : 200)),
              c.runsSoon);
    t.Stop();
    EXPECT_FALSE(t.Running());
  }
}

TEST(PeriodicTask, StopWakesAWaitingTaskAtOnceAndIsHarmlessTwice) {
  PeriodicTask t;
  std::atomic<int> runs{0};
  t.Start("test", hours(1), [&] { ++runs; });
  ASSERT_TRUE(t.Running());
  const auto t0 = steady_clock::now();
  t.Stop();
  // Not a speed check: without the wake-up Stop would take an hour.
  EXPECT_LT(steady_clock::now() - t0, seconds(5));
  EXPECT_EQ(runs.load(), 0);
  t.Stop();
  PeriodicTask neverStarted;
  neverStarted.Stop();
}

TEST(PeriodicTask, StopWaitsForTheRunInProgress) {
  PeriodicTask t;
  std::atomic<bool> inRun{false}, finished{false};
  t.Start("test", hours(1), milliseconds(0), [&] {
    inRun = true;
    std::this_thread::sleep_for(milliseconds(150));
    finished = true;
  });
  ASSERT_TRUE(WaitFor([&] { return inRun.load(); }));
  t.Stop();
  EXPECT_TRUE(finished.load()) << "Stop returned while the run was still going";
}

// A run that takes ten intervals leaves one tick waiting, served at once;
// the other nine are dropped, so no burst of runs follows.
TEST(PeriodicTask, TicksMissedDuringALongRunAreDroppedButOneWaits) {
  constexpr auto kInterval = milliseconds(50);
  PeriodicTask t;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  t.Start("test", kInterval, milliseconds(0), [&] {
    if (runs.fetch_add(1) == 0) {
      while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
    }
  });
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }));
  std::this_thread::sleep_for(kInterval * 10);
  release = true;
  // The waiting tick runs right after the long run...
  ASSERT_TRUE(WaitFor([&] { return runs.load() >= 2; }));
  // ...and the next one keeps to the grid: not the nine missed ones at once.
  EXPECT_LE(runs.load(), 3);
  t.Stop();
}

TEST(PeriodicTask, RunsNeverOverlapAndFailuresDoNotEndTheTask) {
  PeriodicTask t;
  std::atomic<int> inside{0}, overlaps{0}, runs{0};
  t.Start("test", milliseconds(2), milliseconds(0), [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(milliseconds(5));  // longer than the interval
    inside.fetch_sub(1);
    if (runs.fetch_add(1) % 2 == 0) throw std::runtime_error("boom");
  });
  ASSERT_TRUE(WaitFor([&] { return runs.load() >= 20; }));
  t.Stop();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(PeriodicTask, StopFromInsideTheRunEndsTheTaskAfterIt) {
  PeriodicTask t;
  std::atomic<int> runs{0};
  t.Start("test", milliseconds(5), milliseconds(0), [&] {
    if (++runs == 2) t.Stop();
  });
  ASSERT_TRUE(WaitFor([&] { return runs.load() >= 2; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(runs.load(), 2);
  t.Stop();
}

}  // namespace
