#pragma once
// Environment switches of the fleet features, read once at start. Each is
// off while its variable is unset or empty:
//   METRICS_TOKEN     GET /metrics answers only "Authorization: Bearer <token>"
//   ALERTMANAGER_URL  base URL of an Alertmanager (http:// or https://)
//   SYSLOG_FORWARD    tcp://host:port or udp://host:port of a syslog server
#include <string>

namespace fleet {

struct Settings {
  std::string metricsToken;
  std::string alertmanagerURL;
  std::string syslogForward;
  // This host's name as other systems know it (instance label, syslog HOSTNAME).
  std::string hostname;

  static Settings FromEnv();
};

// gethostname(), or "localhost" when it fails or is empty.
std::string LocalHostname();

}  // namespace fleet
