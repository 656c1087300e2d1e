// The settings and user stores over a real database file.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/db.hpp"
#include "database/settings_store.hpp"
#include "database/user_store.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"
#include "util/password.hpp"

namespace {

using namespace std::chrono_literals;

// Members initialise in declaration order. ADMIN_PASSWORD is therefore set before Connect runs,
// and the first start can create the admin account. db_ also exists before both stores take its
// SQL pool. Each test gets a fresh directory and database.
class StoresTest : public ::testing::Test {
 protected:
  tvtest::TempDir dir_{"torvane-stores"};
  tvtest::ScopedEnv env_{{"ADMIN_PASSWORD", "Admin123!"}};
  std::unique_ptr<database::DB> db_ = database::DB::Connect(dir_.path());
  database::SettingsStore settings_{db_->SQL};
  database::UserStore users_{db_->SQL};
};

// Set replaces an existing key or inserts a new one. Keys and values holding both quote kinds
// round-trip unchanged. List returns the 8 seeded rows plus "aaa" and the quoted key, 10 in all,
// because replacing theme adds no row. The keys come back in strictly ascending order.
TEST_F(StoresTest, SettingsGetSetAndListOrderedByKey) {
  namespace keys = database::settings;
  // The seeded rows, under the names the rest of the system uses.
  const std::pair<std::string_view, const char*> seeded[] = {
      {keys::kAppName, "Torvane Monitor"},       {keys::kAppVersion, "1.0.0"},
      {keys::kTheme, "dark"},                     {keys::kLiveMonitoringEnabled, "true"},
      {keys::kLogRetentionDays, "7"},             {keys::kFirewallEnabled, "false"},
      {keys::kFirewallDefaultInbound, "allow"},   {keys::kFirewallDefaultOutbound, "allow"},
  };
  for (const auto& [key, value] : seeded) {
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(settings_.Get({}, key), value);
  }
  // A missing key reads as an empty optional, which is distinct from a stored empty string.
  EXPECT_EQ(settings_.Get({}, "no_such_key"), std::nullopt);

  settings_.Set({}, "theme", "light");  // replaces
  settings_.Set({}, "aaa", "first");    // inserts
  settings_.Set({}, "quote'd \"key\"", "value with ' and \"");
  EXPECT_EQ(settings_.Get({}, "theme"), "light");
  EXPECT_EQ(settings_.Get({}, "quote'd \"key\""), "value with ' and \"");

  auto list = settings_.List({});
  ASSERT_EQ(list.size(), 10u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].Key, list[i].Key);
  EXPECT_EQ(list.front().Key, "aaa");
}

// Listeners run after each successful Set, in the order of the Sets, with the value already
// readable. A throwing listener stops neither the other listener nor the Set. The second listener
// counts 3 calls: two Sets here and one after the first subscription ends.
TEST_F(StoresTest, SettingsNotifyAfterASuccessfulSetOnlyWhileSubscribed) {
  std::vector<std::pair<std::string, std::string>> seen;
  auto sub = settings_.Subscribe([&](std::string_view k, std::string_view v) {
    // The value is already stored when the listener hears of it.
    EXPECT_EQ(settings_.Get({}, k), v);
    seen.emplace_back(k, v);
  });
  int other = 0;
  auto sub2 = settings_.Subscribe([&](std::string_view, std::string_view) {
    ++other;
    throw std::runtime_error("a failing listener stops nobody");
  });
  settings_.Set({}, database::settings::kLiveMonitoringEnabled, "false");
  settings_.Set({}, "theme", "light");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"live_monitoring_enabled", "false"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"theme", "light"}));
  EXPECT_EQ(other, 2);

  // A write that fails notifies nobody.
  EXPECT_THROW(settings_.Set(util::Deadline::After(-1ms), "theme", "blue"), database::Error);
  // The deadline had already passed, so Set threw before storing, and no listener was called.
  EXPECT_EQ(seen.size(), 2u);

  sub.reset();
  settings_.Set({}, "theme", "dark");
  EXPECT_EQ(seen.size(), 2u) << "no call after the subscription ended";
  EXPECT_EQ(other, 3);
}

// RowError is caught first, so a row-level failure fails the test. Only the general
// database::Error is accepted from a query that cannot start on the closed pool.
TEST_F(StoresTest, SettingsListOnAClosedPoolIsAQueryFailureNotARowFailure) {
  db_->Close();
  try {
    settings_.List({});
    ADD_FAILURE() << "List on a closed pool succeeded";
  } catch (const database::RowError&) {
    ADD_FAILURE() << "a query that cannot start is not a row failure";
  } catch (const database::Error&) {
  }
}

// The setter thread's listener sleeps 100ms. The main thread waits until the listener has begun,
// then resets the subscription. The reset must block until the running listener returns, so
// listenerDone is already true. The jthread joins when the test ends.
TEST_F(StoresTest, EndingASubscriptionWaitsForItsListener) {
  std::atomic<bool> inListener{false}, listenerDone{false};
  auto sub = settings_.Subscribe([&](std::string_view, std::string_view) {
    inListener = true;
    std::this_thread::sleep_for(100ms);
    listenerDone = true;
  });
  std::jthread setter([&] { settings_.Set({}, "theme", "light"); });
  while (!inListener) std::this_thread::sleep_for(1ms);
  sub.reset();
  EXPECT_TRUE(listenerDone.load());
}

// The seeded admin must change its password, and its hash matches ADMIN_PASSWORD. Its creation
// time reads back in UTC, with offset 0.
TEST_F(StoresTest, UsersFindUpdateAndMiss) {
  auto admin = users_.FindByUsername({}, "admin");
  ASSERT_TRUE(admin);
  EXPECT_GT(admin->ID, 0);
  EXPECT_TRUE(admin->MustChangePassword);
  EXPECT_TRUE(util::ComparePassword(admin->PasswordHash, "Admin123!"));
  EXPECT_EQ(admin->CreatedAt.offset, 0);

  // Lookups match usernames exactly, and an unknown ID gives an empty result from both FindByID
  // and PasswordHash.
  EXPECT_FALSE(users_.FindByUsername({}, "Admin")) << "names compare case-sensitively";
  EXPECT_FALSE(users_.FindByID({}, admin->ID + 1));
  EXPECT_FALSE(users_.PasswordHash({}, admin->ID + 1));

  auto byID = users_.FindByID({}, admin->ID);
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->Username, "admin");
  EXPECT_TRUE(byID->PasswordHash.empty()) << "the profile read leaves the hash out";
  EXPECT_EQ(byID->CreatedAt, admin->CreatedAt);

  // UpdatePassword stores the given text as-is: "new-hash" reads back unchanged. It also clears
  // MustChangePassword.
  users_.UpdatePassword({}, admin->ID, "new-hash");
  EXPECT_EQ(users_.PasswordHash({}, admin->ID), "new-hash");
  EXPECT_FALSE(users_.FindByID({}, admin->ID)->MustChangePassword);
}

}  // namespace
