#pragma once
// The metrics engine: samples the host once a second into the ring buffer
// and the live hub, stores one sample every ten seconds, prunes old rows
// hourly, and answers history requests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "database/settings_store.hpp"
#include "database/sqlite.hpp"
#include "metrics/app_tracker.hpp"
#include "metrics/collector.hpp"
#include "metrics/hub.hpp"
#include "metrics/store.hpp"
#include "models/metrics.hpp"
#include "util/deadline.hpp"
#include "util/periodic.hpp"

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

// The engine's cadences; tests shorten them.
struct EngineIntervals {
  std::chrono::nanoseconds sample = std::chrono::seconds(1);
  std::chrono::nanoseconds store = std::chrono::seconds(10);
  std::chrono::nanoseconds retention = std::chrono::hours(1);
  // How long a value of the monitoring switch read from the database is
  // trusted; a change through the settings store ends it at once.
  std::chrono::nanoseconds switchCache = std::chrono::seconds(3);
};

class Engine {
 public:
  using Callback = std::function<void(const models::MetricsSnapshot&)>;

  using Intervals = EngineIntervals;

  // Subscribes to the settings store for the monitoring switch; the store
  // must outlive the engine.
  Engine(std::shared_ptr<database::Pool> db, database::SettingsStore& settings,
         std::unique_ptr<Collector> collector, std::unique_ptr<Hub> hub,
         std::unique_ptr<ringBuffer> buffer, std::unique_ptr<ApplicationTracker> tracker,
         Intervals intervals = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetOnSnapshot(Callback cb) { onSnapshot_ = std::move(cb); }
  // Primes the readers, then starts the sampler, the store and the
  // retention tasks.
  void Start();
  // Signals the tasks to end and waits for the tick in progress, so that no
  // statement runs after the database is closed.
  void Stop();

  bool IsEnabled();
  std::vector<models::MetricsSnapshot> History(const util::Deadline& dl,
                                               std::chrono::seconds d);

  Hub& hub() { return *hub_; }
  ApplicationTracker& tracker() { return *tracker_; }
  ringBuffer& buffer() { return *buffer_; }
  Store& store() { return store_; }

  // One sampling second, one store and one retention pass, as the tasks
  // run them; for tests.
  bool SampleOnce();
  void StoreLatest();
  void CleanupOnce();
  // Runs between reading the switch from the database and caching it, so a
  // test can land a change exactly there. Set before the engine is used.
  void SetAfterSwitchReadForTest(std::function<void()> f) { afterSwitchRead_ = std::move(f); }

 private:
  models::MetricsSnapshot collect();
  bool checkEnabled();
  bool readSwitch();
  void onSetting(std::string_view key);

  database::SettingsStore& settings_;
  Store store_;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<ringBuffer> buffer_;
  std::unique_ptr<ApplicationTracker> tracker_;
  Intervals intervals_;
  Callback onSnapshot_;

  // The monitoring switch cache. enabledGen_ counts changes notified by the
  // settings store: a value read from the database is cached only when no
  // change was notified while it was being read, so a read that raced a
  // change can never hide it.
  std::shared_mutex enabledMu_;
  bool enabledCache_ = true;
  bool enabledCached_ = false;
  std::chrono::steady_clock::time_point enabledChecked_{};
  uint64_t enabledGen_ = 0;
  database::SettingsStore::Subscription settingsSub_;
  std::function<void()> afterSwitchRead_;

  util::PeriodicTask sampler_;
  util::PeriodicTask storer_;
  util::PeriodicTask cleaner_;
};

}  // namespace metrics
