#pragma once
// The settings table: run-time switches and display values as key-value
// rows, with a change notification for the engines that act on them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "models/user.hpp"
#include "util/deadline.hpp"

namespace database {

// The keys the system itself seeds and reads. Any other key may be stored
// through the settings route too.
namespace settings {
inline constexpr std::string_view kAppName = "app_name";
inline constexpr std::string_view kAppVersion = "app_version";
inline constexpr std::string_view kTheme = "theme";
inline constexpr std::string_view kLiveMonitoringEnabled = "live_monitoring_enabled";
inline constexpr std::string_view kLogRetentionDays = "log_retention_days";
inline constexpr std::string_view kFirewallEnabled = "firewall_enabled";
inline constexpr std::string_view kFirewallDefaultInbound = "firewall_default_inbound";
inline constexpr std::string_view kFirewallDefaultOutbound = "firewall_default_outbound";
}  // namespace settings

class SettingsStore {
 public:
  // Called after a value has been stored, on the thread that stored it. A
  // listener must be quick and must not Set, Subscribe or end a
  // subscription itself.
  using Listener = std::function<void(std::string_view key, std::string_view value)>;

  // Ends its listener's notifications when destroyed (or reset); once that
  // returns, the listener is not running and will not be called again.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : hub_(std::move(o.hub_)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class SettingsStore;
    struct Hub;
    Subscription(std::shared_ptr<Hub> hub, uint64_t id) : hub_(std::move(hub)), id_(id) {}
    std::shared_ptr<Hub> hub_;
    uint64_t id_ = 0;
  };

  explicit SettingsStore(std::shared_ptr<Pool> pool);

  // The stored value, or nullopt when the key has no row. Throws Error.
  std::optional<std::string> Get(const util::Deadline& d, std::string_view key);
  // Inserts the row or replaces its value, then notifies the listeners.
  // Throws Error (and notifies nobody) when the write fails.
  void Set(const util::Deadline& d, std::string_view key, std::string_view value);
  // Every row, ordered by key. Throws Error when the query cannot run and
  // RowError when reading its rows fails.
  std::vector<models::Setting> List(const util::Deadline& d);

  [[nodiscard]] Subscription Subscribe(Listener listener);

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Subscription::Hub> hub_;
};

}  // namespace database
