// Confirmed writes survive a second process touching the database file and
// a hard kill of the server.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/db_probe.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
using tvtest::DbProbe;
using tvtest::ServerProcess;

// While settings are written from several clients at once (so the server
// opens fresh pool connections as the load grows), another process checks
// and checkpoints the file and closes it, as an operator's tool would. After
// SIGKILL and a restart, every write that was answered 200 must be there.
TEST(Durability, WritesAnsweredOkSurviveASecondProcessAndAKill) {
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  const std::string token = server.Login();
  ASSERT_FALSE(token.empty());
  const std::string dbPath = server.DataDir() + "/torvane.db";

  std::mutex mu;
  std::set<std::string> confirmed;
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0};
  auto writer = [&](int w) {
    for (int i = 0; !stop.load(); ++i) {
      const std::string key = "durable_" + std::to_string(w) + "_" + std::to_string(i);
      auto r = tvtest::RequestJson(server.port(), "PUT", "/api/settings/" + key,
                                   {{"value", "v" + std::to_string(i)}}, tvtest::Bearer(token));
      ++attempts;
      if (r.status == 200) {
        std::lock_guard lk(mu);
        confirmed.insert(key);
      }
    }
  };
  auto confirmedCount = [&] {
    std::lock_guard lk(mu);
    return confirmed.size();
  };
  auto waitForMore = [&](size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < end && confirmedCount() < n;)
      std::this_thread::sleep_for(5ms);
  };

  std::vector<std::jthread> writers;
  // One writer first, then more: each step up makes the pool open
  // connections next to live ones.
  writers.emplace_back(writer, 0);
  for (int round = 1; round <= 4; ++round) {
    waitForMore(confirmedCount() + 40);
    writers.emplace_back(writer, round);
    writers.emplace_back(writer, round + 10);
    waitForMore(confirmedCount() + 40);
    {
      DbProbe probe(dbPath, true);
      EXPECT_EQ(probe.Scalar("PRAGMA integrity_check"), "ok");
      probe.Query("PRAGMA wal_checkpoint(PASSIVE)");
    }  // closed here: the moment it would remove the journal if it thought itself alone
  }
  waitForMore(confirmedCount() + 100);
  ASSERT_EQ(server.Stop(SIGKILL), -SIGKILL);
  stop = true;
  writers.clear();
  ASSERT_GT(confirmed.size(), 300u) << attempts.load() << " writes tried";

  ServerProcess again({{"DATA_DIR", server.DataDir()}});
  ASSERT_TRUE(again.Start());
  auto r = again.Get("/api/settings", tvtest::Bearer(again.Login()));
  ASSERT_EQ(r.status, 200) << r.body;
  std::set<std::string> stored;
  for (const auto& s : r.Json()) stored.insert(s["key"].get<std::string>());
  size_t missing = 0;
  for (const auto& key : confirmed)
    if (!stored.count(key)) ++missing;
  EXPECT_EQ(missing, 0u) << "of " << confirmed.size() << " confirmed writes";
  again.Stop();
}

}  // namespace
