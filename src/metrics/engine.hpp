#pragma once
// The metrics engine: samples the host once a second into the ring buffer
// and the live hub, stores one sample every ten seconds, prunes old rows
// hourly, and answers history requests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "database/sqlite.hpp"
#include "handlers/handler.hpp"
#include "metrics/app_tracker.hpp"
#include "metrics/collector.hpp"
#include "metrics/hub.hpp"
#include "models/metrics.hpp"
#include "util/deadline.hpp"

namespace metrics {

class ringBuffer {
 public:
  explicit ringBuffer(size_t max = 120) : max_(max) { points_.reserve(max); }
  void Add(const models::MetricsSnapshot& s);
  // Copies of the points not older than d, oldest first.
  std::vector<models::MetricsSnapshot> Since(std::chrono::nanoseconds d) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<models::MetricsSnapshot> points_;  // circular once full
  size_t head_ = 0;                              // index of the oldest when full
  size_t max_;
};

class Engine : public handlers::monitoringController {
 public:
  using Callback = std::function<void(const models::MetricsSnapshot&)>;

  Engine(std::shared_ptr<database::Pool> db, std::unique_ptr<Collector> collector,
         std::unique_ptr<Hub> hub, std::unique_ptr<ringBuffer> buffer,
         std::unique_ptr<ApplicationTracker> tracker);
  ~Engine() override;

  void SetOnSnapshot(Callback cb) { onSnapshot_ = std::move(cb); }
  void Start();
  // Signals the tasks to end and waits for the tick in progress, so that no
  // statement runs after the database is closed.
  void Stop();

  bool IsEnabled();
  void InvalidateEnabledCache() override;
  std::vector<models::MetricsSnapshot> History(const util::Deadline& dl,
                                               std::chrono::seconds d);

  Hub& hub() { return *hub_; }
  ApplicationTracker& tracker() { return *tracker_; }
  ringBuffer& buffer() { return *buffer_; }

  // One sampling second and one store, for tests.
  bool SampleOnce();
  void StoreLatest();

 private:
  void run(std::stop_token st);
  void cleanupLoop(std::stop_token st);
  models::MetricsSnapshot collect();
  void store(const models::MetricsSnapshot& s);
  bool checkEnabled();
  // Waits until `until` or a stop request; false when stopping.
  bool sleepUntil(std::stop_token& st, std::chrono::steady_clock::time_point until);

  std::shared_ptr<database::Pool> db_;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<ringBuffer> buffer_;
  std::unique_ptr<ApplicationTracker> tracker_;
  Callback onSnapshot_;

  std::shared_mutex enabledMu_;
  bool enabledCache_ = true;
  bool enabledCached_ = false;
  std::chrono::steady_clock::time_point enabledChecked_{};

  std::mutex waitMu_;
  std::condition_variable_any waitCv_;
  std::jthread sampler_;
  std::jthread cleaner_;
};

}  // namespace metrics
