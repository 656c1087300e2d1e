#pragma once
// The fleet features as one object the start-up code owns: the counters,
// the registry of /metrics collectors, and, when configured, the
// Alertmanager client and the syslog forwarder.
//
// Hook points (the engines call these; each is a no-op when its feature is
// off, and none of them waits for the network):
//   alert engine, after inserting an alert:   fleet.AlertChanged(alert, false)
//   alert engine, after resolving an alert:   fleet.AlertChanged(alert, true)
//   log ingestion, for every stored line:     fleet.ForwardLog({ts, service, severity, raw})
//   log ingestion, per source and pass:       fleet.counters.LogLinesIngested(id, name, n)
//   notifier, per channel send:               fleet.counters.NotificationSent(channel, ok)
//   firewall manager, on a failed apply:      fleet.counters.firewallApplyFailures += 1
//   start-up, per subsystem with numbers for /metrics:
//                                             fleet.registry.Register(name, collector)
#include <memory>

#include "fleet/alertmanager.hpp"
#include "fleet/counters.hpp"
#include "fleet/exposition.hpp"
#include "fleet/settings.hpp"
#include "fleet/syslog.hpp"

namespace fleet {

class Fleet {
 public:
  // Builds the clients whose variables are set. A malformed URL is logged
  // with the reason and leaves that feature off; start-up goes on.
  explicit Fleet(const Settings& settings);
  ~Fleet();

  void AlertChanged(const models::Alert& alert, bool resolved) {
    if (alertmanager) alertmanager->Post(alert, resolved);
  }
  void ForwardLog(SyslogLine line) {
    if (syslog) syslog->Enqueue(std::move(line));
  }
  // Ends the sender threads.
  void Stop();

  Counters counters;
  Registry registry;
  std::unique_ptr<AlertmanagerClient> alertmanager;
  std::unique_ptr<SyslogForwarder> syslog;
};

}  // namespace fleet
