#pragma once
// A bounded executor for notification sends: a few threads of its own and a
// queue of limited length. Sends wait on mail servers and web APIs for up to
// their time limits, so they run neither on the sampling thread nor on the
// request workers. When the queue is full the newest task waits for a free
// place instead of being dropped.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace alerts {

class SendQueue {
 public:
  // `name` prefixes the log line of a task that throws.
  SendQueue(std::string name, size_t threads, size_t capacity);
  ~SendQueue();  // Close, then waits for the task in progress on each thread
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues the task, waiting while the queue is full. False (the task not
  // queued) only once the queue is closed.
  bool Post(std::function<void()> task);
  // Refuses further tasks, drops the queued ones that have not started and
  // wakes every waiting caller; does not wait for tasks in progress.
  // Returns the number dropped.
  size_t Close();

  // Queued tasks that have not started yet.
  size_t Pending() const;
  // Waits until no task is queued or running (tests, orderly shutdowns).
  void WaitIdle();

 private:
  void loop();

  std::string name_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable work_;   // a task was queued, or the queue closed
  std::condition_variable space_;  // a place became free, or the queue closed
  std::condition_variable idle_;   // a task ended
  size_t running_ = 0;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace alerts
