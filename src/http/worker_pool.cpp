#include "http/worker_pool.hpp"

namespace http {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lk(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  if (sleeping_ > 0 && !wakePending_) {
    wakePending_ = true;
    lk.unlock();
    cv_.notify_one();
  }
}

void WorkerPool::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++sleeping_;
      cv_.wait(lk);
      --sleeping_;
      wakePending_ = false;
    }
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // More work than this thread takes: pass the wake-up on.
    bool wake = !queue_.empty() && sleeping_ > 0 && !wakePending_;
    if (wake) wakePending_ = true;
    lk.unlock();
    if (wake) cv_.notify_one();
    try {
      task();
    } catch (...) {
      // Tasks answer their own failures; one that throws must not end the pool.
    }
    lk.lock();
  }
}

void WorkerPool::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
}

}  // namespace http
