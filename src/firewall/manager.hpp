#pragma once
// The firewall's single entry point: keeps the configuration in the store,
// hands the whole of it to the packet-filter driver after every change that
// matters, refuses deny rules that would cut off this server or SSH unless
// forced, and runs suspicious-traffic detection in the background.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "database/settings_store.hpp"
#include "database/sqlite.hpp"
#include "firewall/detect.hpp"
#include "firewall/iptables.hpp"
#include "firewall/store.hpp"
#include "models/firewall.hpp"
#include "util/deadline.hpp"
#include "util/periodic.hpp"

namespace firewall {

// A deny rule refused because it would close a protected port; its text is
// the message shown to the user.
class ProtectedPortError : public std::runtime_error {
 public:
  explicit ProtectedPortError(const std::string& message)
      : std::runtime_error(message), Message(message) {}
  std::string Message;
};

// The refusal text for a deny rule on this port, or nothing when the port
// is not protected. The monitor port is checked before SSH.
std::optional<std::string> ProtectedPortWarning(int64_t port, int monitorPort);

struct ManagerOptions {
  IPTablesOptions iptables;
  std::string procNetTCP = "/proc/net/tcp";
  std::chrono::milliseconds detectEvery{30000};
};

class Manager {
 public:
  Manager(std::shared_ptr<database::Pool> pool, database::SettingsStore& settings,
          int monitorPort, ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts detection (a run at once, then every 30 s) and, when the stored
  // switch is on, one apply of the stored configuration on a task of its
  // own, so that a reboot does not leave an empty packet filter behind a
  // console that says it is on. Follows changes of the firewall settings
  // made elsewhere (the settings route). Never touches the packet filter
  // otherwise.
  void Start();
  // Ends the background work; a run in progress finishes first.
  void Stop();

  // Told of every apply of the packet filter that failed. Set before Start;
  // it must not block.
  void SetApplyFailureObserver(std::function<void()> o) { onApplyFailure_ = std::move(o); }

  Store& store() { return store_; }
  IPTables& iptables() { return iptables_; }
  int MonitorPort() const { return monitorPort_; }

  // Never fails: unreadable fields read false, "allow" or 0.
  models::FirewallStatus Status(const util::Deadline& d);
  // Each of the following throws database::Error (store), CommandError
  // (driver) or ProtectedPortError; their texts are the answers' errors.
  void SetEnabled(const util::Deadline& d, bool enabled);
  void SetPolicy(const util::Deadline& d, std::string_view inbound, std::string_view outbound);
  void Sync(const util::Deadline& d);
  // When the rule is stored but the apply fails, the driver's error is
  // thrown and the rule stays stored.
  models::FirewallRule AddRule(const util::Deadline& d, int64_t port, std::string_view protocol,
                               std::string_view direction, std::string_view action,
                               std::string_view comment, bool force);
  void DeleteRule(const util::Deadline& d, int64_t id);
  // A failed apply is not reported.
  models::FirewallBlockedIP BlockIP(const util::Deadline& d, std::string_view ip,
                                    std::string_view reason);
  void UnblockIP(const util::Deadline& d, std::string_view ip);
  // A failed apply is not reported. Returns the number of rows removed.
  int64_t ClearBlockedIPs(const util::Deadline& d);
  // Blocks the finding's address and removes that finding. NoRowError when
  // the id has no row.
  void BlockSuspicious(const util::Deadline& d, int64_t id);

  // Runs both detections once (tests, benchmarks).
  void DetectSuspicious(const util::Deadline& d = {}) { detector_.DetectSuspicious(d); }

 private:
  std::function<void()> onApplyFailure_;
  bool isOn(const util::Deadline& d);
  void syncIfOn(const util::Deadline& d);
  // Background applies: at start-up, and after a firewall setting changed
  // through anyone but this manager.
  void requestSync(bool always);
  void syncLoop(std::stop_token st);

  Store store_;
  IPTables iptables_;
  int monitorPort_;
  Detector detector_;
  ManagerOptions opts_;
  util::PeriodicTask detectTask_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool syncAlways_ = false;
  bool syncIfOn_ = false;
  bool startup_ = false;
  std::jthread syncThread_;
  database::SettingsStore::Subscription subscription_;
  database::SettingsStore& settings_;
};

}  // namespace firewall
