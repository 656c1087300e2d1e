/*
 * Keeps the firewall configuration in the store and hands all of it to the packet-filter driver
 * after each change that matters. Every public change writes through the store first, then calls
 * Sync, which rereads the whole configuration; only SetEnabled applies whether or not the switch
 * is on. Changes made elsewhere arrive through a settings subscription, whose callback only sets
 * flags under mu_ and wakes cv_; syncLoop on its own thread takes the flags and applies. OwnWrite
 * marks this manager's own settings writes so that the callback skips them. Stop, also run by the
 * destructor, drops the subscription, ends detection and joins the thread.
 */
#include "firewall/manager.hpp"

#include "util/log.hpp"

namespace firewall {

namespace {

// Raised while this thread stores a firewall setting on the manager's own
// behalf: the manager applies those changes itself, so the settings
// notification it receives for them is not a change from elsewhere.
thread_local bool tl_ownWrite = false;

// While an OwnWrite is alive, the callback ignores notifications that arrive on this same thread.
// The destructor sets the flag to false outright instead of restoring its earlier value.
struct OwnWrite {
  OwnWrite() { tl_ownWrite = true; }
  ~OwnWrite() { tl_ownWrite = false; }
};

}  // namespace

// Protocol and direction are not looked at, only the port number. With a monitor port of 8080,
// port 22 gives the SSH text, 8080 the monitor text and 443 nothing.
std::optional<std::string> ProtectedPortWarning(int64_t port, int monitorPort) {
  if (port == monitorPort)
    return "Port " + std::to_string(port) +
           " is used by Torvane Monitor. Blocking it will lock you out of the dashboard. Set "
           "force=true to proceed anyway.";
  if (port == 22)
    return "Port " + std::to_string(port) +
           " is SSH. Blocking it may lock you out of the server. Set force=true to proceed "
           "anyway.";
  return std::nullopt;
}

Manager::Manager(std::shared_ptr<database::Pool> pool, database::SettingsStore& settings,
                 int monitorPort, ManagerOptions opts)
    : store_(std::move(pool), settings),
      iptables_(monitorPort, opts.iptables),
      monitorPort_(monitorPort),
      detector_(store_, opts.procNetTCP),
      opts_(std::move(opts)),
      settings_(settings) {}

Manager::~Manager() { Stop(); }

void Manager::Start() {
  // A change to the switch is applied either way, because switching off must also reach the
  // driver. A policy change is applied only while the switch is on. Any other key is ignored.
  subscription_ = settings_.Subscribe([this](std::string_view key, std::string_view) {
    if (tl_ownWrite) return;
    if (key == database::settings::kFirewallEnabled)
      requestSync(true);
    else if (key == database::settings::kFirewallDefaultInbound ||
             key == database::settings::kFirewallDefaultOutbound)
      requestSync(false);
  });
  {
    // Raised before the thread starts, so its first wait returns at once and does the start-up
    // check.
    std::lock_guard lk(mu_);
    startup_ = true;
  }
  syncThread_ = std::jthread([this](std::stop_token st) { syncLoop(st); });
  detectTask_.Start("firewall: detection", opts_.detectEvery, std::chrono::milliseconds(0),
                    [this] { detector_.DetectSuspicious(); });
}

// The subscription goes first so that no new request arrives while shutting down. request_stop
// wakes the stop_token wait, and join waits for an apply already in progress.
void Manager::Stop() {
  subscription_.reset();
  detectTask_.Stop();
  if (syncThread_.joinable()) {
    syncThread_.request_stop();
    cv_.notify_all();
    syncThread_.join();
  }
}

// Requests merge: several calls before the loop wakes lead to a single apply. An always request
// outranks an if-on request from the same batch.
void Manager::requestSync(bool always) {
  {
    std::lock_guard lk(mu_);
    if (always)
      syncAlways_ = true;
    else
      syncIfOn_ = true;
  }
  cv_.notify_all();
}

void Manager::syncLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, st, [&] { return startup_ || syncAlways_ || syncIfOn_; });
    // Checked after the wait so that a stop wins even when flags are still pending.
    if (st.stop_requested()) return;
    bool startup = startup_, always = syncAlways_;
    // The flags are copied and cleared under the lock, then the lock is released during the apply.
    // A request that arrives meanwhile sets a flag again and causes one more pass, so it is not
    // lost.
    startup_ = syncAlways_ = syncIfOn_ = false;
    lk.unlock();
    const char* what = startup ? "firewall: sync at start-up" : "firewall: sync after a settings change";
    try {
      util::Deadline none;
      // At start-up and for a policy change only an enabled firewall is
      // applied; a changed switch is applied either way, as SetEnabled does.
      if (always || isOn(none)) {
        Sync(none);
        util::Log(std::string(what) + ": applied");
      }
    } catch (const std::exception& e) {
      // Failures are only logged. The loop keeps running and waits for the next request.
      util::Log(std::string(what) + ": " + e.what());
    }
    lk.lock();
  }
}

// A failed read of the switch counts as off, so syncIfOn skips the apply instead of throwing. Sync
// reads the switch directly and does throw.
bool Manager::isOn(const util::Deadline& d) {
  try {
    return store_.IsEnabled(d);
  } catch (const database::Error&) {
    return false;
  }
}

// Everything is read before the driver is touched, so a store failure leaves the packet filter as
// it was. The rows are local, so their strings are moved into the driver's types.
void Manager::Sync(const util::Deadline& d) {
  bool enabled = store_.IsEnabled(d);
  DefaultPolicy policy = store_.GetDefaultPolicy(d);
  // A configuration that cannot be read is not applied: an empty list in
  // its place would silently let every blocked address back in.
  std::vector<models::FirewallRule> rules = store_.ListRules(d);
  std::vector<models::FirewallBlockedIP> blocked = store_.ListBlockedIPs(d);
  std::vector<ApplyRule> applyRules;
  applyRules.reserve(rules.size());
  for (auto& r : rules)
    applyRules.push_back({r.Port, std::move(r.Protocol), std::move(r.Direction),
                          std::move(r.Action), r.Enabled});
  std::vector<std::string> addresses;
  addresses.reserve(blocked.size());
  for (auto& b : blocked) addresses.push_back(std::move(b.IP));
  try {
    iptables_.Apply(enabled, policy.Inbound, policy.Outbound, applyRules, addresses);
  } catch (...) {
    // The observer hears of every driver failure, including ones that are caught further up,
    // before the exception goes on.
    if (onApplyFailure_) onApplyFailure_();
    throw;
  }
}

void Manager::syncIfOn(const util::Deadline& d) {
  if (isOn(d)) Sync(d);
}

// Each call runs the driver's availability check, which starts a program. ProtectedPort is only
// ever the monitor port.
models::FirewallStatus Manager::Status(const util::Deadline& d) {
  models::FirewallStatus s;
  s.Enabled = isOn(d);
  DefaultPolicy p = store_.GetDefaultPolicy(d);
  s.DefaultInbound = p.Inbound;
  s.DefaultOutbound = p.Outbound;
  try {
    s.RuleCount = store_.CountRules(d);
  } catch (const database::Error&) {
  }
  try {
    s.BlockedIPCount = store_.CountBlockedIPs(d);
  } catch (const database::Error&) {
  }
  s.MonitorPort = monitorPort_;
  s.ProtectedPort = monitorPort_;
  s.IptablesOK = true;
  if (auto err = iptables_.CheckAvailable()) {
    s.IptablesOK = false;
    s.IptablesError = *err;
  }
  return s;
}

void Manager::SetEnabled(const util::Deadline& d, bool enabled) {
  {
    // The scope closes before Sync, so only the store write is hidden from the callback.
    OwnWrite own;
    store_.SetEnabled(d, enabled);
  }
  Sync(d);
}

void Manager::SetPolicy(const util::Deadline& d, std::string_view inbound,
                        std::string_view outbound) {
  {
    OwnWrite own;
    store_.SetDefaultPolicy(d, inbound, outbound);
  }
  syncIfOn(d);
}

models::FirewallRule Manager::AddRule(const util::Deadline& d, int64_t port,
                                      std::string_view protocol, std::string_view direction,
                                      std::string_view action, std::string_view comment,
                                      bool force) {
  // Only deny rules are checked, and force skips the check. The rule is stored before the apply,
  // so a failed apply leaves it in the store.
  if (action == "deny" && !force) {
    if (auto msg = ProtectedPortWarning(port, monitorPort_)) throw ProtectedPortError(*msg);
  }
  models::FirewallRule rule = store_.CreateRule(d, port, protocol, direction, action, comment);
  syncIfOn(d);
  return rule;
}

void Manager::DeleteRule(const util::Deadline& d, int64_t id) {
  store_.DeleteRule(d, id);
  syncIfOn(d);
}

models::FirewallBlockedIP Manager::BlockIP(const util::Deadline& d, std::string_view ip,
                                           std::string_view reason) {
  models::FirewallBlockedIP row = store_.BlockIP(d, ip, reason);
  // Any std::exception from the apply is swallowed, including a failed read of the switch.
  try {
    syncIfOn(d);
  } catch (const std::exception&) {
    // The address is stored; the next apply that works carries it.
  }
  return row;
}

void Manager::UnblockIP(const util::Deadline& d, std::string_view ip) {
  store_.UnblockIP(d, ip);
  syncIfOn(d);
}

int64_t Manager::ClearBlockedIPs(const util::Deadline& d) {
  int64_t n = store_.ClearBlockedIPs(d);
  try {
    syncIfOn(d);
  } catch (const std::exception&) {
  }
  return n;
}

// The address is blocked before the finding is removed. An unknown id throws before anything is
// written; if blocking fails, the finding stays. A reason of "scan" is stored as "Blocked from
// suspicious traffic: scan".
void Manager::BlockSuspicious(const util::Deadline& d, int64_t id) {
  models::SuspiciousTraffic s = store_.GetSuspicious(d, id);
  BlockIP(d, s.IP, "Blocked from suspicious traffic: " + s.Reason);
  store_.DeleteSuspicious(d, id);
}

}  // namespace firewall
