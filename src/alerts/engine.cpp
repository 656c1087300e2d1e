#include "alerts/engine.hpp"

#include <exception>
#include <string>

#include "alerts/format.hpp"
#include "util/log.hpp"

namespace alerts {

Engine::Engine(std::shared_ptr<Store> store, Send send, EngineOptions options)
    : store_(std::move(store)),
      send_(std::move(send)),
      queue_("notifier", options.senders, options.queueCapacity) {}

Engine::~Engine() { Close(); }

void Engine::Close() {
  if (size_t dropped = queue_.Close())
    util::Log("alerts: notify: " + std::to_string(dropped) + " notifications not sent (shutting down)");
}

void Engine::Evaluate(const models::MetricsSnapshot& s) {
  // The callback gives no deadline: the statements run without a limit.
  const util::Deadline none;
  try {
    rules_ = store_->ListRules(none);
  } catch (const std::exception& e) {
    util::Log(std::string("alerts: load rules: ") + e.what());
    return;
  }
  // The newest open alert of every rule, read once for all rules rather
  // than once per rule: the same answers at a fraction of the cost.
  try {
    openAlerts_ = store_->OpenAlerts(none);
  } catch (const std::exception& e) {
    util::Log(std::string("alerts: get active: ") + e.what());
    return;
  }

  for (const auto& rule : rules_) {
    if (!rule.Enabled) continue;
    const double value = metricValue(rule.Metric, s);
    const double threshold = rule.Threshold;
    const OpenAlert* open = nullptr;
    for (const auto& o : openAlerts_)
      if (o.ruleID == rule.ID) {
        open = &o;
        break;
      }

    if (value > threshold) {
      if (!open) this->open(rule, value);
    } else if (value <= kResolveFactor * threshold && open) {
      try {
        store_->ResolveAlert(none, open->id);
      } catch (const std::exception& e) {
        util::Log(std::string("alerts: resolve: ") + e.what());
        continue;
      }
      if (observer_) {
        models::Alert a;
        a.ID = open->id;
        a.RuleID = rule.ID;
        a.Metric = rule.Metric;
        a.Level = rule.Level;
        a.Status = "resolved";
        a.Title = open->title;
        a.Message = open->message;
        a.Value = value;
        a.Threshold = threshold;
        a.CreatedAt = util::Time::NowUTC();
        a.ResolvedAt = a.CreatedAt;
        observer_(a, true);
      }
    }
  }
}

void Engine::open(const models::AlertRule& rule, double value) {
  auto text = formatAlertMessage(rule, value);
  models::Alert a;
  a.RuleID = rule.ID;
  a.Metric = rule.Metric;
  a.Level = rule.Level;
  a.Status = "active";
  a.Title = std::move(text.title);
  a.Message = std::move(text.message);
  a.Value = value;
  a.Threshold = rule.Threshold;
  try {
    a.ID = store_->InsertAlert(util::Deadline{}, a);
  } catch (const std::exception& e) {
    util::Log(std::string("alerts: create: ") + e.what());
    return;
  }
  // The row's own created_at is the database's clock in whole seconds; the
  // notification shows this moment, taken after the insert.
  a.CreatedAt = util::Time::NowUTC();
  if (observer_) observer_(a, false);
  if (!send_) return;
  const bool queued = queue_.Post([send = send_, a = std::move(a)] { send(a); });
  if (!queued) util::Log("alerts: notify: shutting down, notification not sent");
}

}  // namespace alerts
