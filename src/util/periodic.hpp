#pragma once
// A background task that runs a function at a fixed interval on its own
// thread, like a ticker: ticks fall on a fixed grid from the start, a tick
// that comes while the function still runs waits (one at most) and runs the
// function again right after, and further ticks missed meanwhile are
// dropped. Runs never overlap. Stop wakes the task at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace util {

class PeriodicTask {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicTask() = default;
  ~PeriodicTask() { Stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the thread: the first run comes firstDelay after this call (0
  // runs at once), the next ones every interval after that. A run that
  // throws is logged as "<name>: <message>" and the ticks go on. Starting
  // a task that already runs is a programming error.
  void Start(std::string name, Clock::duration interval, Clock::duration firstDelay,
             std::function<void()> run);
  void Start(std::string name, Clock::duration interval, std::function<void()> run) {
    Start(std::move(name), interval, interval, std::move(run));
  }

  // Ends the task: wakes it at once, then waits for a run in progress to
  // finish. Harmless when not started or already stopped; from inside the
  // run it only asks the task to end after this run.
  void Stop();

  bool Running() const { return thread_.joinable(); }

 private:
  void loop(std::stop_token st);
  void runOnce();

  std::string name_;
  Clock::duration interval_{};
  Clock::time_point firstTick_{};
  std::function<void()> run_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace util
