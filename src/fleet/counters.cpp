/*
 * Keeps per-label-tuple counts in a mutex-guarded map and writes all fleet counters as Prometheus
 * counter families. Each labelled family is copied with Snapshot before it is written, so no lock
 * is held while the exposition grows.
 */
#include "fleet/counters.hpp"

namespace fleet {

void LabelledCounter::Add(std::vector<std::string> labelValues, uint64_t n) {
  std::lock_guard lk(mu_);
  // The first Add of a new tuple creates its entry at zero and then adds n.
  values_[std::move(labelValues)] += n;
}

std::vector<std::pair<std::vector<std::string>, uint64_t>> LabelledCounter::Snapshot() const {
  std::lock_guard lk(mu_);
  // The copy comes out in the map's order, sorted by label tuple.
  return {values_.begin(), values_.end()};
}

void Counters::WriteTo(Exposition& e) const {
  for (const auto& [labels, n] : logLinesIngested.Snapshot()) {
    // A tuple whose label count does not match the family is skipped rather than written with
    // missing labels; a labelled family shows no samples until its first Add, while each plain
    // counter is always written.
    if (labels.size() != 2) continue;
    e.Counter("torvane_log_lines_ingested_total", "Log lines stored, per log source.", n,
              {{"source_id", labels[0]}, {"source", labels[1]}});
  }
  e.Counter("torvane_log_lines_dropped_total", "Log lines left out by ingestion.",
            logLinesDropped.load());
  e.Counter("torvane_log_lines_cut_total", "Log lines cut to the stored size bound.",
            logLinesCut.load());
  for (const auto& [labels, n] : notificationSends.Snapshot()) {
    if (labels.size() != 2) continue;
    e.Counter("torvane_notification_sends_total", "Alert notifications sent, per channel and result.",
              n, {{"channel", labels[0]}, {"result", labels[1]}});
  }
  e.Counter("torvane_firewall_apply_failures_total",
            "Failed attempts to apply the firewall rules to the packet filter.",
            firewallApplyFailures.load());
  e.Counter("torvane_alertmanager_posts_total", "Alerts delivered to Alertmanager.",
            alertmanagerPosts.load());
  e.Counter("torvane_alertmanager_post_failures_total",
            "Alertmanager posts that failed after every retry.", alertmanagerPostFailures.load());
  e.Counter("torvane_alertmanager_dropped_total",
            "Alertmanager posts dropped because the send queue was full.",
            alertmanagerDropped.load());
  e.Counter("torvane_syslog_forwarded_total", "Log lines sent to the central syslog server.",
            syslogForwarded.load());
  e.Counter("torvane_syslog_dropped_total",
            "Log lines dropped because the syslog forwarding queue was full.",
            syslogDropped.load());
}

}  // namespace fleet
