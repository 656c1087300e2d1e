/*
 * Drives the pool only through Post and Stop and watches results through atomic counters and a
 * promise-backed gate that keeps worker threads busy. Post returns before its task runs, so each
 * test polls for completion with WaitFor.
 */
#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

// Checks cond about once a millisecond and returns false once limit has passed, so a stuck pool
// fails the expectation instead of hanging the run.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPool, RunsEveryTaskPostedFromManyThreads) {
  WorkerPool pool(4);
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&] {
      // Four posters each post 5000 tasks at the same time, so the count must reach 4 × 5000 =
      // 20000 with none lost.
      for (int i = 0; i < 5000; ++i) pool.Post([&] { done.fetch_add(1); });
    });
  for (auto& t : posters) t.join();
  EXPECT_TRUE(WaitFor([&] { return done.load() == 20000; })) << done.load();
}

// Threads that block (a long export, a slow statement) leave the others
// free: every blocked task is joined by a woken thread, up to the pool size.
TEST(WorkerPool, BlockedTasksDoNotHoldTheRest) {
  WorkerPool pool(3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0}, quick{0};
  for (int i = 0; i < 2; ++i)
    pool.Post([&, gate] {
      blocked.fetch_add(1);
      gate.wait();
    });
  ASSERT_TRUE(WaitFor([&] { return blocked.load() == 2; })) << "both blocking tasks started";
  for (int i = 0; i < 100; ++i) pool.Post([&] { quick.fetch_add(1); });
  EXPECT_TRUE(WaitFor([&] { return quick.load() == 100; })) << quick.load();
  // Opening the gate lets the two blocked tasks return before the pool leaves scope.
  release.set_value();
}

TEST(WorkerPool, ThrowingTaskLeavesThePoolWorking) {
  // The pool has one thread, so the second task can run only if that same worker survives the
  // exception.
  WorkerPool pool(1);
  std::atomic<int> done{0};
  pool.Post([] { throw std::runtime_error("boom"); });
  pool.Post([&] { done.fetch_add(1); });
  EXPECT_TRUE(WaitFor([&] { return done.load() == 1; }));
}

TEST(WorkerPool, StopRunsWhatIsQueuedAndDropsLaterTasks) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    pool.Post([gate] { gate.wait(); });
    for (int i = 0; i < 10; ++i) pool.Post([&] { done.fetch_add(1); });
    // Stop runs on its own thread because the only worker is still held on the gate. The 20ms
    // sleep lets Stop start before the gate opens, and all 10 queued tasks must still run.
    std::thread stopper([&] { pool.Stop(); });
    std::this_thread::sleep_for(20ms);
    release.set_value();
    stopper.join();
    EXPECT_EQ(done.load(), 10);
    // This task is posted after Stop, so the final check expects the count to stay at 10.
    pool.Post([&] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace http
