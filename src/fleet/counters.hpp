#pragma once
// Counts that an operator alerts on, kept by the subsystems that see the
// events and written into GET /metrics by WriteTo.
//
// The start-up code owns one Counters and hands it by reference to whoever
// counts; every member is safe to bump from any thread and never blocks on
// anything slower than a short mutex. Where the events happen:
//
//   log ingestion, after a pass stored n lines of a source:
//       counters.LogLinesIngested(source.ID, source.Name, n);
//   log ingestion, a line left out (unreadable, over the size bound) or cut
//   to the size bound:
//       counters.logLinesDropped += 1;   counters.logLinesCut += 1;
//   notifications, after each channel send ("email", "telegram", "discord"):
//       counters.NotificationSent(channel, ok);
//   firewall manager, when applying rules to the packet filter fails:
//       counters.firewallApplyFailures += 1;
//   AlertmanagerClient and SyslogForwarder count their own members.
//
// Labels stay bounded: sources, channels and results are few and fixed by
// configuration, never by outside input.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/exposition.hpp"

namespace fleet {

// A counter per label tuple.
class LabelledCounter {
 public:
  void Add(std::vector<std::string> labelValues, uint64_t n = 1);
  std::vector<std::pair<std::vector<std::string>, uint64_t>> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, uint64_t> values_;
};

struct Counters {
  // Log lines stored, per source ("source_id", "source").
  LabelledCounter logLinesIngested;
  std::atomic<uint64_t> logLinesDropped{0};
  std::atomic<uint64_t> logLinesCut{0};
  // Notification sends per channel and result ("success" or "failure").
  LabelledCounter notificationSends;
  std::atomic<uint64_t> firewallApplyFailures{0};
  // Alertmanager: alerts delivered, posts that failed after every retry,
  // and posts dropped because the send queue was full.
  std::atomic<uint64_t> alertmanagerPosts{0};
  std::atomic<uint64_t> alertmanagerPostFailures{0};
  std::atomic<uint64_t> alertmanagerDropped{0};
  // Syslog forwarding: lines handed to the network, and lines dropped when
  // the queue overflowed (oldest first).
  std::atomic<uint64_t> syslogForwarded{0};
  std::atomic<uint64_t> syslogDropped{0};

  void LogLinesIngested(int64_t sourceID, std::string_view sourceName, uint64_t n) {
    logLinesIngested.Add({std::to_string(sourceID), std::string(sourceName)}, n);
  }
  void NotificationSent(std::string_view channel, bool ok) {
    notificationSends.Add({std::string(channel), ok ? "success" : "failure"});
  }

  // Writes every counter, zeros included, so that rate() works from the
  // first scrape.
  void WriteTo(Exposition& e) const;
};

}  // namespace fleet
