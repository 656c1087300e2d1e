/*
 * Stores settings as key-value rows through a shared connection pool and tells subscribed
 * listeners about each successful Set. Subscribe registers a listener under an exclusive lock and
 * returns a Subscription holding its id; Set runs the listeners under a shared lock after the
 * write. The Hub is held by shared_ptr in both the store and each Subscription, so ending a
 * subscription stays valid even after the store is gone.
 */
#include "database/settings_store.hpp"

#include "util/log.hpp"

namespace database {

struct SettingsStore::Subscription::Hub {
  // Held shared while listeners run and exclusively to change the set, so
  // that ending a subscription waits for a notification in progress.
  std::shared_mutex mu;
  // Keyed by id, so listeners run in subscription order.
  std::map<uint64_t, Listener> listeners;
  // Ids start at 1 and only grow, so a removed id is never handed to a new listener.
  uint64_t nextID = 1;
};

SettingsStore::Subscription& SettingsStore::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Drops this object's own listener before taking over the other's; moving o.hub_ leaves o
    // empty, so its destructor does nothing.
    reset();
    hub_ = std::move(o.hub_);
    id_ = o.id_;
  }
  return *this;
}

void SettingsStore::Subscription::reset() {
  if (!hub_) return;
  std::unique_lock lk(hub_->mu);
  hub_->listeners.erase(id_);
  // Unlocked before the reset, since this may be the last reference and would destroy the mutex
  // while it is held.
  lk.unlock();
  hub_.reset();
}

SettingsStore::SettingsStore(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)), hub_(std::make_shared<Subscription::Hub>()) {}

static constexpr std::string_view kGetSQL = "SELECT value FROM settings WHERE key = ?";

std::optional<std::string> SettingsStore::Get(const util::Deadline& d, std::string_view key) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kGetSQL);
  st.Bind(key);
  if (!st.Step()) return std::nullopt;
  return st.Text(0);
}

static constexpr std::string_view kSetSQL =
    "INSERT INTO settings (key, value) VALUES (?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

void SettingsStore::Set(const util::Deadline& d, std::string_view key, std::string_view value) {
  {
    auto c = pool_->Acquire(d);
    // The block ends the lease before notifying, so listeners never run while a pooled connection
    // is held.
    c->Exec(kSetSQL, key, value);
  }
  // Shared, so Sets on different threads may notify at the same time.
  std::shared_lock lk(hub_->mu);
  for (const auto& [id, listener] : hub_->listeners) {
    // The value is stored whatever a listener does; its failure is its own.
    try {
      listener(key, value);
    } catch (const std::exception& e) {
      util::Log(std::string("settings: listener: ") + e.what());
    }
  }
}

static constexpr std::string_view kListSQL = "SELECT key, value FROM settings ORDER BY key";

std::vector<models::Setting> SettingsStore::List(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kListSQL);
  std::vector<models::Setting> out;
  try {
    while (st.Step()) out.push_back({st.Text(0), st.Text(1)});
  } catch (const Error& e) {
    // Only failures while stepping are wrapped; a failing Prepare above reaches the caller as
    // plain Error.
    throw RowError(e);
  }
  return out;
}

SettingsStore::Subscription SettingsStore::Subscribe(Listener listener) {
  std::unique_lock lk(hub_->mu);
  // The id is taken under the same lock as the insert, so two concurrent Subscribes cannot get the
  // same id.
  uint64_t id = hub_->nextID++;
  hub_->listeners.emplace(id, std::move(listener));
  return Subscription(hub_, id);
}

}  // namespace database
