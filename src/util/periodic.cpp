#include "util/periodic.hpp"

#include <cassert>
#include <exception>

#include "util/log.hpp"

namespace util {

void PeriodicTask::Start(std::string name, Clock::duration interval, Clock::duration firstDelay,
                         std::function<void()> run) {
  assert(!thread_.joinable() && "PeriodicTask started twice");
  assert(interval > Clock::duration::zero());
  name_ = std::move(name);
  interval_ = interval;
  firstTick_ = Clock::now() + firstDelay;
  run_ = std::move(run);
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void PeriodicTask::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) return;  // called by the run itself
  thread_.join();
}

void PeriodicTask::runOnce() {
  try {
    run_();
  } catch (const std::exception& e) {
    Log(name_ + ": " + e.what());
  } catch (...) {
    Log(name_ + ": unknown error");
  }
}

void PeriodicTask::loop(std::stop_token st) {
  Clock::time_point next = firstTick_;  // the next tick on the grid
  bool waiting = false;                 // a tick came during the last run
  while (!st.stop_requested()) {
    if (!waiting) {
      std::unique_lock lk(mu_);
      // Wakes at the tick or at once on a stop request.
      if (cv_.wait_until(lk, st, next, [] { return false; }) || st.stop_requested()) break;
      next += interval_;
    }
    waiting = false;
    runOnce();
    Clock::time_point now = Clock::now();
    if (next <= now) {
      // One tick waits and is served right away; the others that fell due
      // during the run are dropped, and the grid goes on after now.
      waiting = true;
      next += ((now - next) / interval_ + 1) * interval_;
    }
  }
}

}  // namespace util
