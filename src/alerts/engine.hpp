#pragma once
// The alert engine: turns every metrics sample into alert state. The alerts
// table is the state; the engine reads it afresh at every sample, so changes
// made through the API (thresholds, switches, acknowledgements, clearing)
// count from the next sample on.
#include <cstddef>
#include <functional>
#include <memory>

#include "alerts/send_queue.hpp"
#include "alerts/store.hpp"
#include "models/alert.hpp"
#include "models/metrics.hpp"

namespace alerts {

// Resolution line: an open alert is resolved once its value has fallen to
// this share of the rule's current threshold or below.
inline constexpr double kResolveFactor = 0.95;

struct EngineOptions {
  size_t senders = 4;          // notification threads
  size_t queueCapacity = 256;  // alerts waiting for a sender
};

class Engine {
 public:
  // Sends one opened alert to the channels (the notifier's SendAlert); runs
  // on the engine's own send threads.
  using Send = std::function<void(const models::Alert&)>;

  Engine(std::shared_ptr<Store> store, Send send, EngineOptions options = {});
  ~Engine();  // closes the send queue, then waits for sends in progress
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Evaluates every enabled rule on the sample: opens an alert for each
  // rule above its threshold that has none open (lowest threshold first
  // within a metric) and queues its notification; resolves the open alert
  // of each rule whose value is at or below 95 % of its threshold. A NaN
  // value opens and resolves nothing. Every failure is logged; nothing is
  // thrown. One call at a time (the sampling thread).
  void Evaluate(const models::MetricsSnapshot& s);

  // Told of every alert the engine opens (resolved false) or resolves
  // (resolved true), on the sampling thread right after the row is written;
  // it must not block. Set before the first sample.
  using Observer = std::function<void(const models::Alert&, bool resolved)>;
  void SetObserver(Observer o) { observer_ = std::move(o); }

  // Refuses further notifications and drops those not yet started; sends in
  // progress go on. For shutdown, where they end with the process.
  void Close();

  // Notifications queued and not yet started.
  size_t PendingNotifications() const { return queue_.Pending(); }
  // Waits until every queued notification has been sent (tests).
  void WaitForNotifications() { queue_.WaitIdle(); }

 private:
  void open(const models::AlertRule& rule, double value);

  std::shared_ptr<Store> store_;
  Send send_;
  Observer observer_;
  std::vector<models::AlertRule> rules_;  // reused between samples
  std::vector<OpenAlert> openAlerts_;
  SendQueue queue_;  // last: its threads stop before the members they use go
};

}  // namespace alerts
