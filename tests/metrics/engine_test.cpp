// Engine behaviour that needs no running server: ring buffer, monitoring
// switch, storage and history.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "database/db.hpp"
#include "database/settings_store.hpp"
#include "metrics/engine.hpp"

namespace {

using namespace std::chrono;

// Builds a minimal snapshot whose CPUPercent doubles as a marker that tests read back to tell
// points apart. Memory, uptime and process count are fixed non-zero values, and Temperature stays
// absent unless it is given.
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

// Gives each test its own database in a fresh temporary directory, a settings store on it, and an
// engine built over both. TearDown resets the engine before closing the database, because the
// engine was handed the database's SQL handle.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/torvane-engine-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("ADMIN_PASSWORD", "Admin123!", 1);
    db_ = database::DB::Connect(dir_);
    settings_ = std::make_unique<database::SettingsStore>(db_->SQL);
    engine_ = MakeEngine();
  }
  void TearDown() override {
    engine_.reset();
    db_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Each engine gets its own collector, hub, buffer and application tracker. Tests that call this
  // again replace engine_, which destroys the previous engine first.
  std::unique_ptr<metrics::Engine> MakeEngine(metrics::Engine::Intervals iv = {},
                                              size_t bufferSize = 120) {
    return std::make_unique<metrics::Engine>(
        db_->SQL, *settings_, std::make_unique<metrics::Collector>(),
        std::make_unique<metrics::Hub>(), std::make_unique<metrics::ringBuffer>(bufferSize),
        std::make_unique<metrics::ApplicationTracker>(), iv);
  }
  // Through the store, as the settings route does; nullptr removes the row
  // behind the store's back.
  void SetSwitch(const char* value) {
    if (value) {
      settings_->Set({}, database::settings::kLiveMonitoringEnabled, value);
    } else {
      auto c = db_->SQL->Acquire();
      c->Exec("DELETE FROM settings WHERE key = 'live_monitoring_enabled'");
    }
  }
  void Insert(const models::MetricsSnapshot& s) { engine_->store().Insert(s); }
  // Counts rows straight from metrics_snapshots, bypassing the engine's store, so it shows what
  // actually reached the table.
  int64_t StoredRows() {
    auto c = db_->SQL->Acquire();
    auto st = c->Prepare("SELECT COUNT(*) FROM metrics_snapshots");
    EXPECT_TRUE(st.Step());
    return st.Int64(0);
  }

  std::string dir_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<database::SettingsStore> settings_;
  std::unique_ptr<metrics::Engine> engine_;
};

// With capacity 120 and 121 adds, the point with CPU 0 is evicted. Size stays 120, and a one-hour
// window returns CPU 1 to 120, oldest first. The points are 1 ms apart, so all of them fall inside
// the hour.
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

// The points sit at -90 s, -30 s and now, so a 60-second window keeps only the last two. A zero
// window may keep the point at now or nothing, since time moves between Add and Since, hence the
// <= 1 check.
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

// Any other spelling, "0", empty text and a missing row all leave monitoring enabled.
TEST_F(EngineTest, OnlyTheExactTextFalseSwitchesMonitoringOff) {
  struct Case {
    const char* value;  // nullptr: no row
    bool enabled;
  } cases[] = {{"true", true}, {"false", false}, {"False", true}, {"0", true},
               {"FALSE", true}, {"false", false}, {nullptr, true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(no row)");
    // A fresh engine each time: the row removal is not notified.
    engine_ = MakeEngine();
    SetSwitch(c.value);
    EXPECT_EQ(engine_->IsEnabled(), c.enabled);
  }
}

TEST_F(EngineTest, StoreChangesTakeEffectAtOnceOtherChangesAfterTheCache) {
  // The cache lasts 300 ms. A store change takes effect at once, a direct SQL update only after
  // expiry, and setting the unrelated theme key does not clear the cache. The later 400 ms sleep
  // outlasts the cache, so the direct update then shows.
  engine_ = MakeEngine({.switchCache = milliseconds(300)});
  SetSwitch("true");
  ASSERT_TRUE(engine_->IsEnabled());
  SetSwitch("false");
  EXPECT_FALSE(engine_->IsEnabled()) << "a change through the store is seen at the next check";
  SetSwitch("true");
  EXPECT_TRUE(engine_->IsEnabled());
  {
    auto c = db_->SQL->Acquire();
    c->Exec("UPDATE settings SET value = 'false' WHERE key = 'live_monitoring_enabled'");
  }
  EXPECT_TRUE(engine_->IsEnabled()) << "a change behind the store's back waits for the cache";
  settings_->Set({}, "theme", "light");
  EXPECT_TRUE(engine_->IsEnabled()) << "other keys leave the cache alone";
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_FALSE(engine_->IsEnabled()) << "the cached value expires";
}

// A check that read the old value just before a change committed must not
// cache it after the change was notified: the next check sees the new value.
TEST_F(EngineTest, ACheckThatReadTheOldValueDuringAChangeDoesNotCacheIt) {
  struct Case {
    const char* before;
    const char* during;
  } cases[] = {{"true", "false"}, {"false", "true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " -> " + c.during);
    engine_ = MakeEngine();
    SetSwitch(c.before);
    bool fired = false;
    // The hook runs after the engine reads the switch and before it caches the value. fired limits
    // it to one run, so the later checks and the nested SetSwitch do not trigger it again.
    engine_->SetAfterSwitchReadForTest([&] {
      if (fired) return;
      fired = true;
      SetSwitch(c.during);  // commits and notifies between the read and the cache
    });
    engine_->IsEnabled();
    ASSERT_TRUE(fired);
    // Any value other than the exact text false enables monitoring, as the earlier test
    // established. Both later checks must see the new value.
    const bool want = std::string(c.during) != "false";
    EXPECT_EQ(engine_->IsEnabled(), want) << "the value read before the change was cached";
    EXPECT_EQ(engine_->IsEnabled(), want);
  }
}

// The running sampler: a flip through the store stops the samples from the
// next tick on and a flip back starts them again.
TEST_F(EngineTest, SwitchFlippedWhileTheSamplerRunsTakesEffectAtTheNextTick) {
  // Store and retention are set to one hour, far beyond the test's few seconds, while samples come
  // every 20 ms.
  engine_ = MakeEngine({.sample = milliseconds(20), .store = hours(1), .retention = hours(1)},
                       1000);
  std::atomic<int> samples{0};
  engine_->SetOnSnapshot([&](const models::MetricsSnapshot&) { ++samples; });
  engine_->Start();
  // Polls the predicate every 5 ms for up to 5 s and returns false on timeout, so a slow run fails
  // an assertion instead of hanging.
  auto waitFor = [&](auto pred) {
    for (auto end = steady_clock::now() + seconds(5); steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return samples.load() >= 3; }));

  SetSwitch("false");
  // A tick already past its check may still finish its sample.
  std::this_thread::sleep_for(milliseconds(200));
  // The count is taken after the 200 ms grace and must then hold for 300 ms, about fifteen sample
  // periods at 20 ms.
  const int paused = samples.load();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(samples.load(), paused) << "no sample while monitoring is off";

  SetSwitch("true");
  EXPECT_TRUE(waitFor([&] { return samples.load() >= paused + 3; }));
  engine_->Stop();
}

TEST_F(EngineTest, PausedEngineCollectsNothing) {
  SetSwitch("false");
  // With the switch off, SampleOnce returns false and neither the buffer nor the hub receives
  // anything.
  EXPECT_FALSE(engine_->SampleOnce());
  EXPECT_EQ(engine_->buffer().Size(), 0u);
  EXPECT_EQ(engine_->hub().Latest(), nullptr);
}

// One SampleOnce runs the callback once, adds one buffer point and sets the hub's latest, with a
// zero offset (UTC). StoreLatest then writes exactly one row.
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
  EXPECT_EQ(StoredRows(), 1);
}

// Each column gets a distinct value and the comparison goes through the JSON dump, so a column
// lost or swapped on the round trip changes the text. 90000 s is 25 hours; the rows at 25 h plus
// and minus a minute straddle the cutoff. CleanupOnce removes only the older one, leaving 2 rows.
TEST_F(EngineTest, StoreRoundTripsEveryColumnAndCleanupKeeps25Hours) {
  models::MetricsSnapshot s;
  s.Timestamp = util::Time::NowUTC().Add(-seconds(5));
  s.CPUPercent = 12.5;
  s.MemoryUsed = 1;
  s.MemoryTotal = 2;
  s.SwapUsed = 3;
  s.SwapTotal = 4;
  s.DiskUsed = 5;
  s.DiskTotal = 6;
  s.DiskReadBytes = 7;
  s.DiskWriteBytes = 8;
  s.DiskReadRate = 9.5;
  s.DiskWriteRate = 10.5;
  s.NetworkRxBytes = 11;
  s.NetworkTxBytes = 12;
  s.NetworkRxRate = 13.5;
  s.NetworkTxRate = 14.5;
  s.Load1 = 0.25;
  s.Load5 = 0.5;
  s.Load15 = 0.75;
  s.Temperature = 48.5;
  s.UptimeSeconds = 1234567;
  s.ProcessesCount = 321;
  Insert(s);
  auto got = engine_->store().Since({}, s.Timestamp);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(models::Dump(models::ToJson(got[0])), models::Dump(models::ToJson(s)));

  Insert(Snap(util::Time::NowUTC().Add(-seconds(90000 + 60)), 1));
  Insert(Snap(util::Time::NowUTC().Add(-seconds(90000 - 60)), 2));
  engine_->CleanupOnce();
  EXPECT_EQ(StoredRows(), 2) << "only the row older than 25 hours is gone";
}

// The engine was never sampled, so its buffer is empty. A 60 s window returns the rows at -30 s
// and -20 s but not the one at -200 s, oldest first. The exact timestamp comparison shows the
// stored time round-trips unchanged.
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

// The CPU 99 row is in the database, but after one sample the buffer has a point. The 60 s history
// is then served from the buffer alone and leaves that row out.
TEST_F(EngineTest, ShortHistoryComesFromTheBufferWhenItHasPoints) {
  Insert(Snap(util::Time::NowUTC().Add(-seconds(10)), 99));
  ASSERT_TRUE(engine_->SampleOnce());
  auto pts = engine_->History(util::Deadline::After(seconds(5)), seconds(60));
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_NE(pts[0].CPUPercent, 99);
}

// The rows sit i*10-5 seconds back, 5 to 295 s, so all 30 fall in the 300 s window and the one at
// 400 s does not. Row i=30 is the oldest and comes first. The freshly sampled buffer point is
// absent because only the database is read.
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

// Running 1.3 s with default intervals must yield at least one sample, and Start through Stop must
// finish within 3 s.
TEST_F(EngineTest, StartAndStopPromptly) {
  auto t0 = steady_clock::now();
  engine_->Start();
  std::this_thread::sleep_for(milliseconds(1300));
  engine_->Stop();
  EXPECT_LT(steady_clock::now() - t0, seconds(3));
  EXPECT_GE(engine_->buffer().Size(), 1u);
}

}  // namespace
