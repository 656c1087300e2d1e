/*
 * Fills Settings from the METRICS_TOKEN, ALERTMANAGER_URL and SYSLOG_FORWARD environment variables
 * and the machine's host name.
 */
#include "fleet/settings.hpp"

#include <unistd.h>

#include <cstdlib>

namespace fleet {

namespace {
// An unset variable reads as an empty string, the same as one set empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string LocalHostname() {
  char buf[256] = {};
  // One byte is held back so the zeroed buffer stays terminated even when a long name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

Settings Settings::FromEnv() {
  Settings s;
  s.metricsToken = env("METRICS_TOKEN");
  s.alertmanagerURL = env("ALERTMANAGER_URL");
  s.syslogForward = env("SYSLOG_FORWARD");
  s.hostname = LocalHostname();
  return s;
}

}  // namespace fleet
