// The alert store against a real database: rows that cannot be read, the
// open alerts the engine sees, and channel secrets sealed on the way in and
// masked on the way out.
#include "alerts/store.hpp"

#include <gtest/gtest.h>

#include "database/db.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
using models::Json;

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

class AlertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = database::DB::Connect(dir_.path());
    box_ = std::make_shared<alerts::SecretBox>("store-test-secret");
    store_ = std::make_shared<alerts::Store>(db_->SQL, box_);
  }
  void Exec(const std::string& sql) { db_->SQL->Acquire()->Exec(sql); }
  std::string StoredConfig(const std::string& type) {
    auto c = db_->SQL->Acquire();
    auto st = c->Prepare("SELECT config FROM notification_channels WHERE type = ?");
    st.Bind(type);
    return st.Step() ? st.Text(0) : "";
  }
  models::NotificationChannel Listed(const std::string& type) {
    for (auto& ch : store_->ListNotifications({}))
      if (ch.Type == type) return ch;
    return {};
  }
  void Insert(int rule, const char* status, const char* createdAt = "2026-01-01 00:00:00") {
    auto c = db_->SQL->Acquire();
    c->Exec("INSERT INTO alerts (rule_id, metric, level, status, title, message, value, threshold, created_at) "
            "VALUES (?, 'cpu', 'info', ?, 't', 'm', 1, 1, ?)",
            rule, status, createdAt);
  }

  tvtest::ScopedEnv env_{{"ADMIN_PASSWORD", "Admin123!"}};
  tvtest::TempDir dir_{"torvane-alert-store"};
  std::unique_ptr<database::DB> db_;
  std::shared_ptr<alerts::SecretBox> box_;
  std::shared_ptr<alerts::Store> store_;
};

TEST_F(AlertStoreTest, UnreadableAlertRowsAreSkippedUnreadableRulesFail) {
  Insert(1, "active");
  Insert(1, "active", "not a time");
  Insert(1, "acknowledged");
  auto list = store_->ListAlerts({}, "", "", "", 0, 0);
  EXPECT_EQ(list.Total, 3);  // counted, but its row cannot be shown
  EXPECT_EQ(list.Alerts.size(), 2u);
  EXPECT_EQ(store_->ListActive({}).size(), 2u);

  Exec("UPDATE alert_rules SET created_at = 'garbage' WHERE id = 4");
  EXPECT_THROW(store_->ListRules({}), database::RowError);
}

TEST_F(AlertStoreTest, OpenAlertsGiveTheNewestOpenRowPerRule) {
  Insert(1, "active");
  Insert(1, "acknowledged");
  Insert(1, "resolved");
  Insert(2, "resolved");
  Insert(3, "active");
  auto open = store_->OpenAlerts({});
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].ruleID, 3);
  EXPECT_EQ(open[0].id, 5);
  EXPECT_EQ(open[1].ruleID, 1);
  EXPECT_EQ(open[1].id, 2);
}

TEST_F(AlertStoreTest, AcknowledgeChangesOnlyActiveRows) {
  Insert(1, "active");
  Insert(1, "resolved");
  store_->Acknowledge({}, 1, "admin", "on it");
  store_->Acknowledge({}, 2, "admin", "too late");
  store_->Acknowledge({}, 1, "other", "again");  // already acknowledged: unchanged
  auto list = store_->ListAlerts({}, "", "", "", 0, 0).Alerts;
  ASSERT_EQ(list.size(), 2u);
  for (const auto& a : list) {
    if (a.ID == 1) {
      EXPECT_EQ(a.Status, "acknowledged");
      EXPECT_EQ(a.AcknowledgedBy, "admin");
      EXPECT_EQ(a.Comment, "on it");
      ASSERT_TRUE(a.AcknowledgedAt.has_value());
      EXPECT_EQ(a.AcknowledgedAt->offset, 0);
    } else {
      EXPECT_EQ(a.Status, "resolved");
      EXPECT_FALSE(a.Comment.has_value());
    }
  }
}

TEST_F(AlertStoreTest, ChannelSecretsAreSealedMaskedAndKeptByTheMask) {
  const std::string first = R"({"smtp_host":"mail","smtp_pass":"PASS-ONE-SECRET","to":"a@b"})";
  store_->UpdateNotification({}, "email", true, first);
  std::string stored = StoredConfig("email");
  EXPECT_FALSE(Contains(stored, "PASS-ONE-SECRET")) << stored;
  EXPECT_EQ(box_->OpenConfig(stored), first);
  auto ch = Listed("email");
  EXPECT_TRUE(ch.Enabled);
  EXPECT_EQ(ch.Config, R"({"smtp_host":"mail","smtp_pass":"********","to":"a@b"})");

  // The mask keeps the stored value; other members change.
  store_->UpdateNotification({}, "email", false, R"({"smtp_host":"mail2","smtp_pass":"********","to":"a@b"})");
  EXPECT_EQ(box_->OpenConfig(StoredConfig("email")), R"({"smtp_host":"mail2","smtp_pass":"PASS-ONE-SECRET","to":"a@b"})");
  EXPECT_FALSE(Listed("email").Enabled);

  // A new value replaces it; an empty one clears it; leaving it out drops it.
  store_->UpdateNotification({}, "email", true, R"({"smtp_pass":"PASS-TWO"})");
  EXPECT_EQ(box_->OpenConfig(StoredConfig("email")), R"({"smtp_pass":"PASS-TWO"})");
  store_->UpdateNotification({}, "email", true, R"({"smtp_pass":""})");
  EXPECT_EQ(StoredConfig("email"), R"({"smtp_pass":""})");
  EXPECT_EQ(Listed("email").Config, R"({"smtp_pass":""})");

  // The mask for a channel that never had the secret keeps nothing.
  store_->UpdateNotification({}, "discord", true, R"({"webhook_url":"********"})");
  EXPECT_EQ(StoredConfig("discord"), "{}");

  // Not a JSON object: stored and listed as given; any type makes a row.
  store_->UpdateNotification({}, "pager", true, "[not, json");
  EXPECT_EQ(StoredConfig("pager"), "[not, json");
  EXPECT_EQ(Listed("pager").Config, "[not, json");
  auto all = store_->ListNotifications({});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Type, "discord");
  EXPECT_EQ(all[3].Type, "telegram");
  // The notifier's read keeps the storage order.
  EXPECT_EQ(store_->LoadChannels({})[3].Type, "pager");
}

}  // namespace
