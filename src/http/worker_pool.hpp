#pragma once
// A fixed set of threads running blocking handlers. It wakes a sleeping
// thread only when none is already on its way: a burst of requests then
// costs one wake-up, and the woken thread wakes the next one only while work
// is left. (A pool that wakes a thread for every task spends most of a short
// database request on the scheduler.) A task that blocks for long still
// gets help: the next task posted wakes another thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; tasks posted after Stop are dropped.
  void Post(std::function<void()> task);
  // Runs what is queued, then ends the threads and waits for them.
  void Stop();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t sleeping_ = 0;
  bool wakePending_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace http
