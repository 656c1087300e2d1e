#pragma once
// A request's deadline: a moment after which its work is abandoned, plus a
// flag the connection raises when the client goes away.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace util {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline() = default;  // never expires
  static Deadline After(std::chrono::milliseconds d) {
    Deadline x;
    x.at_ = Clock::now() + d;
    return x;
  }
  // A deadline that also ends when `cancelled` is raised.
  Deadline WithCancel(std::shared_ptr<const std::atomic<bool>> cancelled) const {
    Deadline x = *this;
    x.cancelled_ = std::move(cancelled);
    return x;
  }
  // The earlier of this deadline and now + d, keeping the cancel flag.
  Deadline Within(std::chrono::milliseconds d) const {
    Deadline x = *this;
    auto t = Clock::now() + d;
    if (!x.at_ || t < *x.at_) x.at_ = t;
    return x;
  }
  bool Expired() const {
    if (cancelled_ && cancelled_->load(std::memory_order_relaxed)) return true;
    return at_ && Clock::now() >= *at_;
  }
  bool Unbounded() const { return !at_ && !cancelled_; }

 private:
  std::optional<Clock::time_point> at_;
  std::shared_ptr<const std::atomic<bool>> cancelled_;
};

}  // namespace util
