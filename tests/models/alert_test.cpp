// JSON of the alert records: key order, optional keys, switches.
#include "models/alert.hpp"

#include <gtest/gtest.h>

#include "support/alert_fixtures.hpp"

namespace {

using models::Dump;

// Builds a UTC util::Time from whole seconds since the Unix epoch; At(60) dumps as
// 1970-01-01T00:01:00Z.
util::Time At(int64_t secs) {
  return util::Time::FromUTC(util::SysNanos(std::chrono::seconds(secs)));
}

// Every case starts from the fixture alert with id 7: an active warning CPU alert with no optional
// fields set.
models::Alert BaseAlert() { return testsupport::WarningCPUAlert(7); }

// Keys keep a fixed order with created_at always last. An optional key appears whenever it is set,
// even to an empty string, and is left out when unset. Fractional seconds are written only when
// present, so 250 ms gives 22:15:20.25Z. Setting ResolvedAt alone leaves status as "active".
TEST(AlertRecordTest, AlertJsonKeepsOrderAndLeavesAbsentOptionalsOut) {
  struct Case {
    const char* name;
    void (*edit)(models::Alert&);
    const char* want;
  };
  static const Case kCases[] = {
      {"no optional field", [](models::Alert&) {},
       R"j({"id":7,"rule_id":2,"metric":"cpu","level":"warning","status":"active","title":"WARNING CPU Alert",)j"
       R"j("message":"CPU is at 85.3% (threshold: 80.0%)","value":85.3,"threshold":80.0,)j"
       R"j("created_at":"2023-11-14T22:13:20Z"})j"},
      {"empty comment is written", [](models::Alert& a) { a.Comment = ""; },
       R"j({"id":7,"rule_id":2,"metric":"cpu","level":"warning","status":"active","title":"WARNING CPU Alert",)j"
       R"j("message":"CPU is at 85.3% (threshold: 80.0%)","value":85.3,"threshold":80.0,"comment":"",)j"
       R"j("created_at":"2023-11-14T22:13:20Z"})j"},
      {"every optional field",
       [](models::Alert& a) {
         a.Status = "resolved";
         a.Comment = "looked";
         a.AcknowledgedBy = "admin";
         a.AcknowledgedAt = At(1700000060);
         a.ResolvedAt = At(1700000120).Add(std::chrono::milliseconds(250));
       },
       R"j({"id":7,"rule_id":2,"metric":"cpu","level":"warning","status":"resolved","title":"WARNING CPU Alert",)j"
       R"j("message":"CPU is at 85.3% (threshold: 80.0%)","value":85.3,"threshold":80.0,"comment":"looked",)j"
       R"j("acknowledged_by":"admin","acknowledged_at":"2023-11-14T22:14:20Z",)j"
       R"j("resolved_at":"2023-11-14T22:15:20.25Z","created_at":"2023-11-14T22:13:20Z"})j"},
      {"resolved without acknowledgement",
       [](models::Alert& a) { a.ResolvedAt = At(1700000120); },
       R"j({"id":7,"rule_id":2,"metric":"cpu","level":"warning","status":"active","title":"WARNING CPU Alert",)j"
       R"j("message":"CPU is at 85.3% (threshold: 80.0%)","value":85.3,"threshold":80.0,)j"
       R"j("resolved_at":"2023-11-14T22:15:20Z","created_at":"2023-11-14T22:13:20Z"})j"},
  };
  for (const auto& c : kCases) {
    auto a = BaseAlert();
    c.edit(a);
    EXPECT_EQ(Dump(ToJson(a)), c.want) << c.name;
  }
}

TEST(AlertRecordTest, RuleAndChannelJson) {
  // The threshold dumps as a double, so the integer 26214400 prints with ".0".
  models::AlertRule r{3, "disk_io", 26214400, "warning", true, At(0)};
  EXPECT_EQ(Dump(ToJson(r)),
            R"j({"id":3,"metric":"disk_io","threshold":26214400.0,"level":"warning","enabled":true,)j"
            R"j("created_at":"1970-01-01T00:00:00Z"})j");
  r.Enabled = false;
  EXPECT_NE(Dump(ToJson(r)).find(R"j("enabled":false)j"), std::string::npos);

  // config is a string field, so its JSON text is escaped inside quotes rather than nested as an
  // object.
  models::NotificationChannel c{"email", false, R"j({"smtp_host":"mail"})j", At(60)};
  EXPECT_EQ(Dump(ToJson(c)),
            R"j({"type":"email","enabled":false,"config":"{\"smtp_host\":\"mail\"}",)j"
            R"j("updated_at":"1970-01-01T00:01:00Z"})j");
}

// Only a column value of exactly 1 means enabled; 0, 2 and -1 all give false.
TEST(AlertRecordTest, EnabledOnlyForOne) {
  struct Case {
    int64_t column;
    bool want;
  };
  for (const auto& c : {Case{1, true}, Case{0, false}, Case{2, false}, Case{-1, false}})
    EXPECT_EQ(models::EnabledFromColumn(c.column), c.want) << c.column;
}

// Empty lists dump as [] rather than null. The response always writes alerts before total, which
// the begin().key() check confirms on a filled page.
TEST(AlertRecordTest, ListsAreArraysAlsoWhenEmpty) {
  EXPECT_EQ(Dump(ToJson(std::vector<models::Alert>{})), "[]");
  EXPECT_EQ(Dump(ToJson(std::vector<models::AlertRule>{})), "[]");
  EXPECT_EQ(Dump(ToJson(std::vector<models::NotificationChannel>{})), "[]");
  EXPECT_EQ(Dump(ToJson(models::AlertListResponse{})), R"j({"alerts":[],"total":0})j");

  models::AlertListResponse page{{BaseAlert()}, 12};
  auto j = ToJson(page);
  ASSERT_EQ(j["alerts"].size(), 1u);
  EXPECT_EQ(j["alerts"][0]["id"], 7);
  EXPECT_EQ(j["total"], 12);
  EXPECT_EQ(j.begin().key(), "alerts");
}

}  // namespace
