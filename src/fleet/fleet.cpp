/*
 * Wires the fleet subsystems from settings: it registers the shared counters as a metrics
 * collector and builds the Alertmanager client and syslog forwarder only when their settings are
 * non-empty and valid, logging why one stays off. Stop shuts down whichever of the two exist.
 */
#include "fleet/fleet.hpp"

#include <stdexcept>

#include "util/log.hpp"

namespace fleet {

Fleet::Fleet(const Settings& s) {
  // The lambda captures this, so the registry must not render after this Fleet is destroyed.
  registry.Register("fleet_counters", [this](Exposition& e) { counters.WriteTo(e); });

  if (!s.alertmanagerURL.empty()) {
    AlertmanagerOptions o;
    o.url = s.alertmanagerURL;
    o.instance = s.hostname;
    try {
      alertmanager = std::make_unique<AlertmanagerClient>(o, counters);
      util::Log("alertmanager: posting alerts to " + RedactURL(alertmanager->endpoint()));
    } catch (const std::invalid_argument& e) {
      util::Log(std::string("alertmanager: off: ") + e.what());
    }
  }

  if (!s.syslogForward.empty()) {
    std::string why;
    if (auto t = ParseSyslogTarget(s.syslogForward, &why)) {
      SyslogOptions o;
      o.target = *t;
      o.hostname = s.hostname;
      syslog = std::make_unique<SyslogForwarder>(o, counters);
      util::Log("syslog: forwarding log lines to " + t->Text());
    } else {
      util::Log("syslog: off: SYSLOG_FORWARD " + why + " (for example tcp://logs.example:514)");
    }
  }
}

Fleet::~Fleet() { Stop(); }

void Fleet::Stop() {
  if (alertmanager) alertmanager->Stop();
  if (syslog) syslog->Stop();
}

}  // namespace fleet
