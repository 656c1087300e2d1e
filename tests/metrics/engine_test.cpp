// Engine behaviour that needs no running server: ring buffer, monitoring
// switch, storage and history.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "database/db.hpp"
#include "metrics/engine.hpp"

namespace {

using namespace std::chrono;

models::MetricsSnapshot Snap(util::Time t, double cpu, std::optional<double> temp = std::nullopt) {
  models::MetricsSnapshot s;
  s.Timestamp = t;
  s.CPUPercent = cpu;
  s.MemoryUsed = 1;
  s.MemoryTotal = 2;
  s.Temperature = temp;
  s.UptimeSeconds = 42;
  s.ProcessesCount = 7;
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvane-engine-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("ADMIN_PASSWORD", "Admin123!", 1);
    db_ = database::DB::Connect(dir_);
    engine_ = std::make_unique<metrics::Engine>(
        db_->SQL, std::make_unique<metrics::Collector>(), std::make_unique<metrics::Hub>(),
        std::make_unique<metrics::ringBuffer>(120),
        std::make_unique<metrics::ApplicationTracker>());
  }
  void TearDown() override {
    engine_.reset();
    db_->Close();
    std::filesystem::remove_all(dir_);
  }
  void SetSwitch(const char* value) {
    auto c = db_->SQL->Acquire();
    if (value)
      c->Exec("INSERT INTO settings (key, value) VALUES ('live_monitoring_enabled', ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              value);
    else
      c->Exec("DELETE FROM settings WHERE key = 'live_monitoring_enabled'");
    engine_->InvalidateEnabledCache();
  }
  void Insert(const models::MetricsSnapshot& s) {
    auto c = db_->SQL->Acquire();
    c->Exec(
        "INSERT INTO metrics_snapshots (recorded_at, cpu_percent, memory_used, memory_total, "
        "swap_used, swap_total, disk_used, disk_total, disk_read_bytes, disk_write_bytes, "
        "disk_read_rate, disk_write_rate, network_rx_bytes, network_tx_bytes, network_rx_rate, "
        "network_tx_rate, load_1, load_5, load_15, temperature, uptime_seconds, processes_count) "
        "VALUES (?, ?, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ?, 0, 0)",
        s.Timestamp, s.CPUPercent, s.Temperature);
  }

  std::string dir_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<metrics::Engine> engine_;
};

TEST(RingBuffer, KeepsTheNewest120OldestFirst) {
  metrics::ringBuffer rb(120);
  auto now = util::Time::NowUTC();
  for (int i = 0; i < 121; ++i) rb.Add(Snap(now.Add(milliseconds(i)), i));
  EXPECT_EQ(rb.Size(), 120u);
  auto pts = rb.Since(hours(1));
  ASSERT_EQ(pts.size(), 120u);
  EXPECT_EQ(pts.front().CPUPercent, 1);  // the first one was pushed out
  EXPECT_EQ(pts.back().CPUPercent, 120);
}

TEST(RingBuffer, SinceCutsOffOlderPoints) {
  metrics::ringBuffer rb(120);
  auto now = util::Time::NowUTC();
  rb.Add(Snap(now.Add(-seconds(90)), 1));
  rb.Add(Snap(now.Add(-seconds(30)), 2));
  rb.Add(Snap(now, 3));
  auto pts = rb.Since(seconds(60));
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].CPUPercent, 2);
  EXPECT_EQ(pts[1].CPUPercent, 3);
  EXPECT_TRUE(rb.Since(seconds(0)).size() <= 1u);
}

TEST_F(EngineTest, OnlyTheExactTextFalseSwitchesMonitoringOff) {
  struct Case {
    const char* value;  // nullptr: no row
    bool enabled;
  } cases[] = {{"true", true}, {"false", false}, {"False", true}, {"0", true},
               {"FALSE", true}, {nullptr, true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(no row)");
    SetSwitch(c.value);
    EXPECT_EQ(engine_->IsEnabled(), c.enabled);
  }
}

TEST_F(EngineTest, SwitchIsCachedUntilInvalidated) {
  SetSwitch("true");
  ASSERT_TRUE(engine_->IsEnabled());
  {
    auto c = db_->SQL->Acquire();
    c->Exec("UPDATE settings SET value = 'false' WHERE key = 'live_monitoring_enabled'");
  }
  EXPECT_TRUE(engine_->IsEnabled()) << "a change behind the engine's back waits for the cache";
  engine_->InvalidateEnabledCache();
  EXPECT_FALSE(engine_->IsEnabled());
}

TEST_F(EngineTest, PausedEngineCollectsNothing) {
  SetSwitch("false");
  EXPECT_FALSE(engine_->SampleOnce());
  EXPECT_EQ(engine_->buffer().Size(), 0u);
  EXPECT_EQ(engine_->hub().Latest(), nullptr);
}

TEST_F(EngineTest, SampleFeedsBufferHubAndCallback) {
  int calls = 0;
  engine_->SetOnSnapshot([&](const models::MetricsSnapshot& s) {
    ++calls;
    EXPECT_GT(s.MemoryTotal, 0u);
  });
  ASSERT_TRUE(engine_->SampleOnce());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(engine_->buffer().Size(), 1u);
  ASSERT_NE(engine_->hub().Latest(), nullptr);
  EXPECT_EQ(engine_->hub().Latest()->Timestamp.offset, 0);

  engine_->StoreLatest();
  auto c = db_->SQL->Acquire();
  auto st = c->Prepare("SELECT COUNT(*) FROM metrics_snapshots");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.Int64(0), 1);
}

TEST_F(EngineTest, ShortHistoryFallsBackToTheDatabaseWhenTheBufferIsEmpty) {
  auto now = util::Time::NowUTC();
  Insert(Snap(now.Add(-seconds(30)), 11, 40.5));
  Insert(Snap(now.Add(-seconds(20)), 12));
  Insert(Snap(now.Add(-seconds(200)), 13));
  auto pts = engine_->History(util::Deadline::After(seconds(5)), seconds(60));
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].CPUPercent, 11);
  ASSERT_TRUE(pts[0].Temperature.has_value());
  EXPECT_DOUBLE_EQ(*pts[0].Temperature, 40.5);
  EXPECT_FALSE(pts[1].Temperature.has_value()) << "NULL reads back as absent";
  EXPECT_EQ(pts[0].Timestamp, now.Add(-seconds(30)));
}

TEST_F(EngineTest, ShortHistoryComesFromTheBufferWhenItHasPoints) {
  Insert(Snap(util::Time::NowUTC().Add(-seconds(10)), 99));
  ASSERT_TRUE(engine_->SampleOnce());
  auto pts = engine_->History(util::Deadline::After(seconds(5)), seconds(60));
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_NE(pts[0].CPUPercent, 99);
}

TEST_F(EngineTest, LongHistoryAlwaysReadsTheDatabase) {
  ASSERT_TRUE(engine_->SampleOnce());
  auto now = util::Time::NowUTC();
  for (int i = 1; i <= 30; ++i) Insert(Snap(now.Add(-seconds(i * 10 - 5)), i));
  Insert(Snap(now.Add(-seconds(400)), 0));
  auto pts = engine_->History(util::Deadline::After(seconds(5)), seconds(300));
  ASSERT_EQ(pts.size(), 30u);
  EXPECT_EQ(pts.front().CPUPercent, 30) << "oldest first";
  EXPECT_EQ(pts.back().CPUPercent, 1);
}

TEST_F(EngineTest, StartAndStopPromptly) {
  auto t0 = steady_clock::now();
  engine_->Start();
  std::this_thread::sleep_for(milliseconds(1300));
  engine_->Stop();
  EXPECT_LT(steady_clock::now() - t0, seconds(3));
  EXPECT_GE(engine_->buffer().Size(), 1u);
}

}  // namespace
