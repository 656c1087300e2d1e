// The alert engine over sequences of samples against a real database:
// opening, the band between 95 % and the threshold, resolution,
// acknowledged alerts, rule changes between samples, failures, and the
// notification queue that keeps sends off the sampling thread.
#include "alerts/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/send_queue.hpp"
#include "database/db.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;

// A quiet NaN for samples; the NaN case expects such a value to neither open nor resolve an alert.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A sample with the values the rules look at; memory and disk as percent of
// 100 bytes unless a total is given.
struct Sample {
  double cpu = 0;
  double ram = 0;
  uint64_t memTotal = 100;
  double load = 0;
  double diskRead = 0;
  double diskWrite = 0;

  models::MetricsSnapshot Snap() const {
    models::MetricsSnapshot s;
    s.Timestamp = util::Time::NowUTC();
    s.CPUPercent = cpu;
    s.MemoryTotal = memTotal;
    // ram is used bytes out of memTotal, so with the default total of 100 it reads as a
    // percentage. memTotal 0 is the case checked below.
    s.MemoryUsed = static_cast<uint64_t>(ram);
    // Disk usage is fixed at 10 of 100 in every sample.
    s.DiskTotal = 100;
    s.DiskUsed = 10;
    s.Load1 = load;
    s.DiskReadRate = diskRead;
    s.DiskWriteRate = diskWrite;
    return s;
  }
};

class AlertEngineTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database in its own temporary directory. The rules the cases name,
  // other than swap, come from what Connect sets up, since no test inserts them.
  void SetUp() override {
    db_ = database::DB::Connect(dir_.path());
    store_ = std::make_shared<alerts::Store>(db_->SQL);
    MakeEngine();
  }

  // The old engine is reset first, so two engines never exist at once. The sender only records
  // each alert under mu_, and Sent() copies the records under the same lock.
  void MakeEngine(alerts::EngineOptions o = {}) {
    engine_.reset();
    engine_ = std::make_unique<alerts::Engine>(
        store_,
        [this](const models::Alert& a) {
          std::lock_guard lk(mu_);
          sent_.push_back(a);
        },
        o);
  }

  void Exec(const std::string& sql) { db_->SQL->Acquire()->Exec(sql); }

  // Only the named seeded rules stay on ("cpu/warning", ...).
  void OnlyRules(std::initializer_list<const char*> keep) {
    // Every rule is disabled first, then each metric/level pair is re-enabled. A pair that matches
    // no row changes nothing.
    Exec("UPDATE alert_rules SET enabled = 0");
    for (const char* k : keep) {
      std::string s(k);
      auto slash = s.find('/');
      auto c = db_->SQL->Acquire();
      c->Exec("UPDATE alert_rules SET enabled = 1 WHERE metric = ? AND level = ?", s.substr(0, slash),
              s.substr(slash + 1));
    }
  }

  // Returns 0 when no rule matches.
  int64_t RuleID(const std::string& metric, const std::string& level) {
    auto c = db_->SQL->Acquire();
    auto st = c->Prepare("SELECT id FROM alert_rules WHERE metric = ? AND level = ?");
    st.Bind(metric, level);
    return st.Step() ? st.Int64(0) : 0;
  }

  // The alerts table as "metric/level status" lines in id order.
  std::vector<std::string> Alerts() {
    std::vector<std::string> out;
    auto c = db_->SQL->Acquire();
    // Ordering by id lets expectations say which row is the newer one. The last column is SQLite's
    // 1 or 0 for the comparison.
    auto st = c->Prepare("SELECT metric, level, status, resolved_at IS NOT NULL FROM alerts ORDER BY id");
    while (st.Step()) {
      std::string line = st.Text(0) + "/" + st.Text(1) + " " + st.Text(2);
      // resolved_at is set exactly when the status is resolved
      if ((st.Text(2) == "resolved") != (st.Int64(3) == 1)) line += " (resolved_at wrong)";
      out.push_back(line);
    }
    return out;
  }

  // Evaluates and waits for the notifications it queued.
  void Evaluate(const Sample& s) {
    // Evaluate only queues sends (see EvaluateNeverWaitsForASend), so waiting here makes Sent()
    // complete before the checks.
    engine_->Evaluate(s.Snap());
    engine_->WaitForNotifications();
  }

  std::vector<models::Alert> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

  // Members are built in declaration order, so the variable is set before dir_ and before SetUp
  // connects.
  tvtest::ScopedEnv env_{{"ADMIN_PASSWORD", "Admin123!"}};
  tvtest::TempDir dir_{"torvane-alert-engine"};
  std::unique_ptr<database::DB> db_;
  std::shared_ptr<alerts::Store> store_;
  std::mutex mu_;
  std::vector<models::Alert> sent_;
  std::unique_ptr<alerts::Engine> engine_;  // last: its senders use the members above
};

// One step of a case: an optional change before the sample, the sample,
// then the whole alerts table and the number of notifications so far.
struct Step {
  std::function<void(AlertEngineTest&)> before;
  Sample sample;
  std::vector<std::string> want;
  // The running count of notifications since the case began, not the count for this step alone.
  size_t sent;
};

struct Case {
  const char* name;
  std::vector<const char*> rules;  // seeded rules left on
  // Runs after the case's rules are enabled and before the first step, to insert rows directly.
  std::function<void(AlertEngineTest&)> setup;
  std::vector<Step> steps;
};

class AlertEngineCases : public AlertEngineTest {
 public:
  // Takes an alert id. The case loop resets sqlite_sequence, so the first alert of each case has
  // id 1.
  void Acknowledge(int64_t id) { store_->Acknowledge({}, id, "admin", "seen"); }
  void UpdateRule(const char* metric, const char* level, std::optional<double> t, std::optional<bool> on) {
    store_->UpdateRule({}, RuleID(metric, level), t, on);
  }
  void ClearAll() { store_->ClearAll({}); }
  void ExecSQL(const std::string& sql) { Exec(sql); }
};

// All cases share one fixture and one database, so the loop resets alerts, ids and rules before
// each case. SCOPED_TRACE names the case and step in any failure.
TEST_F(AlertEngineCases, SequencesOfSamples) {
  using T = AlertEngineCases;
  // cpu/warning is set back to 80 before every case, so the band cases read: above 80 opens, the
  // alert stays open down to 95 % of 80 = 76 exclusive, and 76 or lower resolves. Raising the
  // threshold to 90 resolves at 85, because 85 is at or below 85.5. Lowering it to 80 opens a new
  // row at 85. In the NaN case, a NaN read direction keeps disk_io closed even with writes at
  // 1e12.
  const Case kCases[] = {
      {"one alert per crossed rule, lowest threshold first",
       {"cpu/info", "cpu/warning", "cpu/critical"},
       nullptr,
       {{nullptr, {.cpu = 85}, {"cpu/info active", "cpu/warning active"}, 2},
        {nullptr, {.cpu = 96}, {"cpu/info active", "cpu/warning active", "cpu/critical active"}, 3},
        {nullptr, {.cpu = 50}, {"cpu/info resolved", "cpu/warning resolved", "cpu/critical resolved"}, 3}}},
      {"a value equal to the threshold opens nothing",
       {"cpu/warning"},
       nullptr,
       {{nullptr, {.cpu = 80}, {}, 0}}},
      {"held in the band, resolved at exactly 95 %",
       {"cpu/warning"},
       nullptr,
       {{nullptr, {.cpu = 85}, {"cpu/warning active"}, 1},
        {nullptr, {.cpu = 79}, {"cpu/warning active"}, 1},
        {nullptr, {.cpu = 76.5}, {"cpu/warning active"}, 1},
        {nullptr, {.cpu = 80.5}, {"cpu/warning active"}, 1},
        {nullptr, {.cpu = 76}, {"cpu/warning resolved"}, 1},
        {nullptr, {.cpu = 81}, {"cpu/warning resolved", "cpu/warning active"}, 2}}},
      {"acknowledged counts as open and is resolved like an active one",
       {"cpu/warning"},
       nullptr,
       {{nullptr, {.cpu = 85}, {"cpu/warning active"}, 1},
        {[](AlertEngineTest& t) { static_cast<T&>(t).Acknowledge(1); }, {.cpu = 90}, {"cpu/warning acknowledged"}, 1},
        {nullptr, {.cpu = 70}, {"cpu/warning resolved"}, 1}}},
      {"threshold raised then lowered",
       {"cpu/warning"},
       nullptr,
       {{nullptr, {.cpu = 85}, {"cpu/warning active"}, 1},
        {[](AlertEngineTest& t) { static_cast<T&>(t).UpdateRule("cpu", "warning", 90, std::nullopt); },
         {.cpu = 85},
         {"cpu/warning resolved"},
         1},
        {[](AlertEngineTest& t) { static_cast<T&>(t).UpdateRule("cpu", "warning", 80, std::nullopt); },
         {.cpu = 85},
         {"cpu/warning resolved", "cpu/warning active"},
         2}}},
      {"a disabled rule is skipped, its open alert stays",
       {"cpu/warning"},
       nullptr,
       {{nullptr, {.cpu = 85}, {"cpu/warning active"}, 1},
        {[](AlertEngineTest& t) { static_cast<T&>(t).UpdateRule("cpu", "warning", std::nullopt, false); },
         {.cpu = 10},
         {"cpu/warning active"},
         1},
        {nullptr, {.cpu = 99}, {"cpu/warning active"}, 1},
        {[](AlertEngineTest& t) { static_cast<T&>(t).UpdateRule("cpu", "warning", std::nullopt, true); },
         {.cpu = 10},
         {"cpu/warning resolved"},
         1}}},
      {"unknown metric with a negative threshold opens at value 0",
       {},
       [](AlertEngineTest& t) {
         // The other columns take their defaults. The first step expects value 0 for this metric,
         // since 0 > -1 opens it, and the all-zero second step keeps it open.
         static_cast<T&>(t).ExecSQL("INSERT INTO alert_rules (metric, threshold, level) VALUES ('swap', -1, 'info')");
       },
       {{nullptr, {.cpu = 99}, {"swap/info active"}, 1}, {nullptr, {}, {"swap/info active"}, 1}}},
      {"memory total 0 gives 0 and resolves",
       {"ram/info"},
       nullptr,
       {{nullptr, {.ram = 90}, {"ram/info active"}, 1},
        {nullptr, {.ram = 90, .memTotal = 0}, {"ram/info resolved"}, 1}}},
      {"NaN opens nothing and resolves nothing",
       {"cpu/warning", "disk_io/warning"},
       nullptr,
       {{nullptr, {.cpu = kNaN, .diskRead = kNaN, .diskWrite = 1e12}, {}, 0},
        {nullptr, {.cpu = 85}, {"cpu/warning active"}, 1},
        {nullptr, {.cpu = kNaN}, {"cpu/warning active"}, 1},
        {nullptr, {.cpu = 0}, {"cpu/warning resolved"}, 1}}},
      {"the larger traffic direction counts",
       {"disk_io/warning"},
       nullptr,
       {{nullptr, {.diskRead = 1, .diskWrite = 31457280}, {"disk_io/warning active"}, 1}}},
      {"cleared alerts reopen at the next sample with a new notification",
       {"load/warning"},
       nullptr,
       {{nullptr, {.load = 5}, {"load/warning active"}, 1},
        {[](AlertEngineTest& t) { static_cast<T&>(t).ClearAll(); }, {.load = 5}, {"load/warning active"}, 2}}},
      {"several open rows: the newest is resolved, one per sample",
       {"cpu/warning"},
       [](AlertEngineTest& t) {
         // Two active cpu/warning rows are inserted directly, so no notification is counted. The
         // steps expect 85 to open no third row, then the newer row to resolve at the first low
         // sample and the older one at the next.
         for (int i = 0; i < 2; ++i)
           static_cast<T&>(t).ExecSQL(
               "INSERT INTO alerts (rule_id, metric, level, title, message, value, threshold) SELECT id, metric, "
               "level, 't', 'm', 90, 80 FROM alert_rules WHERE metric = 'cpu' AND level = 'warning'");
       },
       {{nullptr, {.cpu = 85}, {"cpu/warning active", "cpu/warning active"}, 0},
        {nullptr, {.cpu = 10}, {"cpu/warning active", "cpu/warning resolved"}, 0},
        {nullptr, {.cpu = 10}, {"cpu/warning resolved", "cpu/warning resolved"}, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM alerts");
    // Resetting the autoincrement counter restarts alert ids at 1 for each case.
    Exec("DELETE FROM sqlite_sequence WHERE name = 'alerts'");
    // Rules inserted by earlier cases, such as swap, are removed.
    Exec("DELETE FROM alert_rules WHERE metric NOT IN ('cpu','ram','disk','load','disk_io','network')");
    Exec("UPDATE alert_rules SET threshold = 80 WHERE metric = 'cpu' AND level = 'warning'");
    {
      std::lock_guard lk(mu_);
      sent_.clear();
    }
    // Same effect as OnlyRules: everything off, then only the case's list on.
    Exec("UPDATE alert_rules SET enabled = 0");
    for (const char* r : c.rules) {
      std::string s(r);
      auto slash = s.find('/');
      db_->SQL->Acquire()->Exec("UPDATE alert_rules SET enabled = 1 WHERE metric = ? AND level = ?",
                                s.substr(0, slash), s.substr(slash + 1));
    }
    if (c.setup) c.setup(*this);
    int n = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      if (step.before) step.before(*this);
      Evaluate(step.sample);
      // The whole table is compared, so an extra or missing row fails the step, not just a wrong
      // status.
      EXPECT_EQ(Alerts(), step.want);
      EXPECT_EQ(Sent().size(), step.sent);
    }
  }
}

TEST_F(AlertEngineTest, OpenedAlertsCarryTheirTextsAndReachTheSender) {
  OnlyRules({"cpu/info", "cpu/warning", "cpu/critical"});
  const auto before = util::Time::NowUTC();
  Evaluate({.cpu = 85});
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Notifications arrive info before warning, as in the first case.
  EXPECT_EQ(sent[0].Title, "INFO CPU Alert");
  EXPECT_EQ(sent[1].Title, "WARNING CPU Alert");
  EXPECT_EQ(sent[1].Message, "CPU is at 85.0% (threshold: 80.0%)");
  EXPECT_EQ(sent[1].Status, "active");
  EXPECT_EQ(sent[1].Level, "warning");
  EXPECT_EQ(sent[1].Metric, "cpu");
  EXPECT_EQ(sent[1].Value, 85);
  EXPECT_EQ(sent[1].Threshold, 80);
  EXPECT_EQ(sent[1].RuleID, RuleID("cpu", "warning"));
  EXPECT_FALSE(sent[1].Comment.has_value());
  EXPECT_GE(sent[1].CreatedAt, before);
  // CreatedAt is in UTC and no earlier than the time taken before Evaluate.
  EXPECT_EQ(sent[1].CreatedAt.offset, 0);

  // The stored rows say the same as the notifications.
  auto listed = store_->ListAlerts({}, "", "", "", 0, 0);
  ASSERT_EQ(listed.Total, 2);
  // IDs are compared by sum, so the check holds whatever order ListAlerts returns.
  EXPECT_EQ(listed.Alerts[0].ID + listed.Alerts[1].ID, sent[0].ID + sent[1].ID);
  for (const auto& a : listed.Alerts) {
    EXPECT_EQ(a.Status, "active");
    EXPECT_FALSE(a.ResolvedAt.has_value());
  }

  Exec("DELETE FROM alerts");
  OnlyRules({"disk_io/warning"});
  // 31457280 is 30 × 1048576; the expected message shows it as 30.0 MB/s against a 25.0 MB/s
  // threshold.
  Evaluate({.diskRead = 31457280});
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[2].Title, "WARNING Disk I/O Alert");
  EXPECT_EQ(Sent()[2].Message, "Disk I/O is at 30.0 MB/s (threshold: 25.0 MB/s)");

  Exec("INSERT INTO alert_rules (metric, threshold, level) VALUES ('swap', -1, 'info')");
  OnlyRules({"swap/info"});
  // An all-zero sample. The unknown metric's message uses two decimals and no unit, and its title
  // uses the raw metric name.
  Evaluate({});
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Sent()[3].Title, "INFO swap Alert");
  EXPECT_EQ(Sent()[3].Message, "swap is at 0.00 (threshold: -1.00)");
}

TEST_F(AlertEngineTest, EveryFailureIsLoggedWithItsPrefixAndChangesNothing) {
  OnlyRules({"cpu/warning"});

  // A rule row that cannot be read: nothing is evaluated.
  Exec("UPDATE alert_rules SET created_at = 'garbage' WHERE id = 1");
  testing::internal::CaptureStderr();
  Evaluate({.cpu = 99});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(log, "alerts: load rules: ")) << log;
  // Exactly one log line: one failure is reported once for the sample.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(Alerts().empty());
  Exec("UPDATE alert_rules SET created_at = CURRENT_TIMESTAMP WHERE id = 1");

  // The insert fails: no alert and no notification; the next sample retries.
  Exec("CREATE TRIGGER no_insert BEFORE INSERT ON alerts BEGIN SELECT RAISE(ABORT, 'inserts refused'); END");
  testing::internal::CaptureStderr();
  Evaluate({.cpu = 99});
  log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(log, "alerts: create: inserts refused")) << log;
  EXPECT_TRUE(Alerts().empty());
  EXPECT_TRUE(Sent().empty());
  Exec("DROP TRIGGER no_insert");
  Evaluate({.cpu = 99});
  EXPECT_EQ(Alerts(), std::vector<std::string>{"cpu/warning active"});
  EXPECT_EQ(Sent().size(), 1u);

  // The resolve fails: the alert stays open and the next sample retries.
  Exec("CREATE TRIGGER no_update BEFORE UPDATE ON alerts BEGIN SELECT RAISE(ABORT, 'updates refused'); END");
  testing::internal::CaptureStderr();
  Evaluate({.cpu = 1});
  log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(log, "alerts: resolve: updates refused")) << log;
  EXPECT_EQ(Alerts(), std::vector<std::string>{"cpu/warning active"});
  Exec("DROP TRIGGER no_update");
  Evaluate({.cpu = 1});
  EXPECT_EQ(Alerts(), std::vector<std::string>{"cpu/warning resolved"});

  // The open alerts cannot be read: no rule changes state.
  Exec("ALTER TABLE alerts RENAME TO alerts_kept");
  testing::internal::CaptureStderr();
  Evaluate({.cpu = 99});
  log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(log, "alerts: get active: ")) << log;
  Exec("ALTER TABLE alerts_kept RENAME TO alerts");
  EXPECT_EQ(Alerts(), std::vector<std::string>{"cpu/warning resolved"});
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(AlertEngineTest, EvaluateNeverWaitsForASend) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  // The sender blocks up to 60 s on `released`. With one sender and room for eight queued sends,
  // three alerts fit in the queue and Evaluate returns while the first send is held.
  engine_ = std::make_unique<alerts::Engine>(
      store_,
      [&](const models::Alert&) {
        ++started;
        released.wait_for(60s);
      },
      alerts::EngineOptions{.senders = 1, .queueCapacity = 8});
  OnlyRules({"cpu/info", "cpu/warning", "cpu/critical"});
  // Three alerts while the only sender is held: Evaluate still returns.
  engine_->Evaluate(Sample{.cpu = 99}.Snap());
  EXPECT_EQ(Alerts().size(), 3u);
  // After the release the three sends finish. WaitForNotifications returns once they have run, so
  // the count is exact.
  release.set_value();
  engine_->WaitForNotifications();
  EXPECT_EQ(started.load(), 3);
}

TEST(SendQueueTest, AFullQueueMakesTheNewestTaskWaitAndLosesNothing) {
  // The first argument is the prefix of logged errors, as the "sender: boom" check below shows.
  alerts::SendQueue q("test", 1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<int> ran;
  auto task = [&](int i) {
    return [&, i] {
      if (i == 1) released.wait_for(60s);
      std::lock_guard lk(mu);
      ran.push_back(i);
    };
  };
  ASSERT_TRUE(q.Post(task(1)));  // runs and blocks
  // The queue holds one: the third post waits until the first ends.
  std::atomic<int> posted{1};
  std::thread poster([&] {
    for (int i = 2; i <= 4; ++i) {
      EXPECT_TRUE(q.Post(task(i)));
      ++posted;
    }
  });
  while (q.Pending() == 0) std::this_thread::yield();
  EXPECT_LE(posted.load(), 2);  // the fourth cannot be queued while task 1 is held
  release.set_value();
  poster.join();
  q.WaitIdle();
  // Order 1 to 4 shows the blocked posts were delivered in order and none was dropped.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SendQueueTest, CloseWakesAWaitingPosterAndRefusesFurtherTasks) {
  auto q = std::make_unique<alerts::SendQueue>("test", 1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> thrown{false};
  q->Post([&] { released.wait_for(60s); });
  q->Post([] {});
  std::promise<bool> third;
  // This third post finds one task running and one queued, so it blocks until Close wakes it with
  // false.
  std::thread poster([&] { third.set_value(q->Post([] {})); });
  EXPECT_EQ(q->Close(), 1u);  // the queued task is dropped
  EXPECT_FALSE(third.get_future().get());
  EXPECT_FALSE(q->Post([] {}));
  poster.join();
  // A task that throws is logged and the thread goes on (checked before
  // close above would be racy; a fresh queue does it).
  release.set_value();
  q.reset();
  alerts::SendQueue q2("sender", 1, 4);
  testing::internal::CaptureStderr();
  // A throwing task is logged as "<name>: <message>" and the next task still runs. WaitIdle makes
  // both checks see finished work.
  q2.Post([] { throw std::runtime_error("boom"); });
  q2.Post([&] { thrown = true; });
  q2.WaitIdle();
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStderr(), "sender: boom"));
  EXPECT_TRUE(thrown.load());
}

}  // namespace
