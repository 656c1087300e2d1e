/*
 * Runs posted tasks on its own worker threads, fed from a bounded deque under one mutex. Post
 * waits on space_ for a place, pushes, and wakes a worker through work_; a worker pops a task,
 * counts it in running_, runs it with exceptions logged, then wakes WaitIdle through idle_. Close
 * marks the queue closed, empties it and wakes everyone, so workers return after their current
 * task, and the destructor joins them.
 */
#include "alerts/send_queue.hpp"

#include <exception>

#include "util/log.hpp"

namespace alerts {

SendQueue::SendQueue(std::string name, size_t threads, size_t capacity)
    : name_(std::move(name)), capacity_(capacity == 0 ? 1 : capacity) {
  // Zero threads is raised to 1, as capacity is, so a posted task always has a worker to take it.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

SendQueue::~SendQueue() {
  Close();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool SendQueue::Post(std::function<void()> task) {
  std::unique_lock lk(mu_);
  space_.wait(lk, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return false;
  queue_.push_back(std::move(task));
  lk.unlock();
  work_.notify_one();
  return true;
}

size_t SendQueue::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  work_.notify_all();
  space_.notify_all();
  return dropped.size();
}

size_t SendQueue::Pending() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void SendQueue::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
}

void SendQueue::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      work_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    // Frees a place as soon as the task is taken, so a blocked Post does not wait for a slow send
    // to finish.
    space_.notify_one();
    try {
      task();
    } catch (const std::exception& e) {
      util::Log(name_ + ": " + e.what());
    } catch (...) {
      util::Log(name_ + ": unknown failure");
    }
    task = nullptr;  // what it holds goes before it counts as done
    {
      std::lock_guard lk(mu_);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace alerts
