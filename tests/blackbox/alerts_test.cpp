// Black-box checks of the alert routes against the built server: listing
// and filtering, acknowledgement and comments, clearing, rules, the
// notification channels with their masked secrets, channel tests against
// stand-in peers on 127.0.0.1, hostile inputs, and one alert opened by the
// engine from a real sample and sent to a stand-in Telegram API.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/fake_peers.hpp"
#include "database/db.hpp"
#include "support/db_probe.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
using alerttest::FakeHttp;
using alerttest::FakeSmtp;
using alerttest::HttpOptions;
using alerttest::SmtpOptions;
using OJson = nlohmann::ordered_json;
using tvtest::DbProbe;
using tvtest::HttpResponse;
using tvtest::ServerProcess;

// Matches a UTC JSON timestamp with optional fractions, e.g. "2026-01-01T10:00:00.5Z" passes while
// the stored form "2026-01-01 10:00:00" (space, no Z) fails, so a match shows the server converted
// the database time before answering.
const std::regex kJsonTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$)");

// OJson keeps members in the order they were parsed, so the returned names show the order the
// server wrote them; tests compare these vectors to pin the response shape. Arrays and discarded
// parse results give an empty vector, so a wrong body fails the comparison.
std::vector<std::string> Keys(const OJson& j) {
  std::vector<std::string> keys;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Passing false for exceptions makes a body that is not JSON parse to a discarded value instead of
// throwing.
OJson Parse(const HttpResponse& r) { return OJson::parse(r.body, nullptr, false); }

// Used to check that secrets never show up in stored rows, error texts or the server's stderr.
bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A data directory made before the server starts: every rule off and
// monitoring paused, so that no alert opens from the host's own load while
// a test counts rows.
void PrepareQuietData(const std::string& dataDir) {
  // ADMIN_PASSWORD is set only while env lives, which covers the Connect below.
  tvtest::ScopedEnv env{{"ADMIN_PASSWORD", "Admin123!"}};
  // Connecting to the fresh directory creates the schema and its seeded rows; without them the two
  // UPDATEs below would change nothing.
  auto db = database::DB::Connect(dataDir);
  // The connection and database close when this function returns, before the server opens the same
  // file.
  auto c = db->SQL->Acquire();
  // Both steps are needed: rules off stops any threshold from firing, and the paused setting stops
  // sampling, so row counts come only from what a test inserts.
  c->Exec("UPDATE alert_rules SET enabled = 0");
  c->Exec("UPDATE settings SET value = 'false' WHERE key = 'live_monitoring_enabled'");
}

// Each test gets its own data directory and a running, logged-in server. Tests that need a peer
// URL or other environment stop it and call Start again on the same directory, so rows and
// settings carry over the restart.
class AlertsAPI : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // With quiet false the directory is left as it is, which restart tests need: a quiet start would
  // switch off the rules or channel they just enabled through Probe. DATA_DIR is always forced to
  // this test's directory, and each start replaces token_ with a fresh login.
  void Start(tvtest::Env extra, bool quiet = true) {
    if (quiet) PrepareQuietData(data_.path());
    extra["DATA_DIR"] = data_.path();
    server_ = std::make_unique<ServerProcess>(extra);
    ASSERT_TRUE(server_->Start());
    token_ = server_->Login();
  }

  // Content-Type is sent only with a body; an absent body goes out as an empty string, which is
  // how the std::nullopt cases check that a body is required.
  HttpResponse Call(std::string_view method, std::string_view target, std::optional<std::string> body = {},
                    tvtest::ClientOptions o = {}) {
    tvtest::Headers h = tvtest::Bearer(token_);
    if (body) h.emplace_back("Content-Type", "application/json");
    return tvtest::Request(server_->port(), method, target, body.value_or(""), h, o);
  }

  // Opens the same database file the server uses, so tests can seed rows behind the API and check
  // what was really stored.
  DbProbe Probe() { return DbProbe(data_.Join("torvane.db"), true); }

  // Inserts an alert row; returns its id.
  int64_t Insert(const std::string& metric, const std::string& level, const std::string& status,
                 const std::string& title, const std::string& createdAt = "2026-01-01 10:00:00") {
    // Values are spliced into the SQL text, so no argument may contain a single quote; rule_id,
    // value and threshold are always 1, 1.5 and 1.
    auto p = Probe();
    p.Exec("INSERT INTO alerts (rule_id, metric, level, status, title, message, value, threshold, created_at) "
           "VALUES (1, '" + metric + "', '" + level + "', '" + status + "', '" + title + "', 'message of " + title +
           "', 1.5, 1, '" + createdAt + "')");
    // MAX(id) is the row just added, since tests insert one row at a time and a quiet server opens
    // no alerts of its own.
    return std::stoll(p.Scalar("SELECT MAX(id) FROM alerts"));
  }

  tvtest::TempDir data_{"torvane-alerts-data"};
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

// Empty results still come back as arrays, and the list object has "alerts" before "total".
TEST_F(AlertsAPI, EmptyListsAreArrays) {
  auto r = Call("GET", "/api/alerts");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"alerts":[],"total":0})");
  r = Call("GET", "/api/alerts/active");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

// created_at rises with each insert, so newest-first order is the same as descending id, which the
// expected id lists rely on.
TEST_F(AlertsAPI, ListFiltersCountsAndPages) {
  Insert("cpu", "critical", "active", "CRITICAL CPU Alert", "2026-01-01 10:00:01");
  Insert("cpu", "critical", "resolved", "CRITICAL CPU Alert", "2026-01-01 10:00:02");
  Insert("ram", "critical", "active", "CRITICAL Memory Alert", "2026-01-01 10:00:03");
  Insert("cpu", "warning", "active", "WARNING CPU Alert", "2026-01-01 10:00:04");
  // The title holds a literal "%" and "_": if the search text were taken literally, "?q=%25" would
  // match only id 5, yet all five come back, so both act as wildcards.
  Insert("disk", "info", "acknowledged", "INFO Disk 100_% Alert", "2026-01-01 10:00:05");

  struct Case {
    const char* query;
    int total;
    std::vector<int> ids;  // in answer order
  };
  // Total counts every matching row regardless of paging: "?offset=99" still reports 5 with an
  // empty page. Unusable limits (0, negative, text) fall back to the default, a negative offset
  // counts as 0, and "CPU" matches rows 1, 2 and 4 by metric and title while row 3 (RAM) and 5
  // (disk) drop out.
  const Case kCases[] = {
      {"", 5, {5, 4, 3, 2, 1}},
      {"?status=active&level=critical&q=cpu", 1, {1}},
      {"?q=CPU", 3, {4, 2, 1}},  // title, message or metric, any ASCII case
      {"?q=memory", 1, {3}},
      {"?q=%25", 5, {5, 4, 3, 2, 1}},  // "%" matches everything
      {"?q=_", 5, {5, 4, 3, 2, 1}},    // so does "_": the text is a pattern
      {"?level=info", 1, {5}},
      {"?status=acknowledged", 1, {5}},
      {"?status=nothing", 0, {}},
      {"?limit=2", 5, {5, 4}},
      {"?limit=2&offset=2", 5, {3, 2}},
      {"?limit=0", 5, {5, 4, 3, 2, 1}},
      {"?limit=-5", 5, {5, 4, 3, 2, 1}},
      {"?limit=abc", 5, {5, 4, 3, 2, 1}},
      {"?offset=abc", 5, {5, 4, 3, 2, 1}},
      {"?offset=-3&limit=1", 5, {5}},
      {"?offset=99", 5, {}},
      {"?q=x'%20OR%201=1%20--", 0, {}},  // only ever a value
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    // Each query goes to the same five rows; nothing in the loop writes.
    auto r = Call("GET", std::string("/api/alerts") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = Parse(r);
    // Checked on every case so that filtering or paging never changes the answer's shape.
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"alerts", "total"}));
    EXPECT_EQ(j["total"], c.total);
    std::vector<int> ids;
    for (const auto& a : j["alerts"]) ids.push_back(a["id"].get<int>());
    EXPECT_EQ(ids, c.ids);
  }

  // At most 50 when the limit is not usable.
  for (int i = 0; i < 60; ++i) Insert("load", "info", "resolved", "INFO Load Average Alert");
  // 65 rows exist (5 plus 60); an unusable limit gives the default page of 50 while total still
  // reports all 65.
  auto j = Parse(Call("GET", "/api/alerts?limit=abc"));
  EXPECT_EQ(j["alerts"].size(), 50u);
  EXPECT_EQ(j["total"], 65);
}

// Acknowledged rows count as open; resolved c3 does not appear at all.
TEST_F(AlertsAPI, ActiveListsByLevelRankThenNewestAndIncludesAcknowledged) {
  Insert("cpu", "info", "active", "i1", "2026-01-01 10:00:01");
  Insert("cpu", "warning", "active", "w1", "2026-01-01 10:00:02");
  Insert("cpu", "critical", "acknowledged", "c1", "2026-01-01 10:00:03");
  Insert("cpu", "info", "active", "i2", "2026-01-01 10:00:04");
  Insert("cpu", "critical", "active", "c2", "2026-01-01 10:00:05");
  Insert("cpu", "urgent", "active", "u1", "2026-01-01 10:00:06");
  Insert("cpu", "critical", "resolved", "c3", "2026-01-01 10:00:07");
  auto r = Call("GET", "/api/alerts/active");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> titles;
  for (const auto& a : Parse(r)) titles.push_back(a["title"]);
  // Critical comes first, then warning, then info, newest first within a level; the unknown level
  // "urgent" lands between warning and info in the shown order.
  EXPECT_EQ(titles, (std::vector<std::string>{"c2", "c1", "w1", "u1", "i2", "i1"}));
}

TEST_F(AlertsAPI, AcknowledgeAndComment) {
  const auto id = Insert("cpu", "warning", "active", "WARNING CPU Alert");
  const auto resolved = Insert("cpu", "warning", "resolved", "WARNING CPU Alert");
  const std::string ack = "/api/alerts/" + std::to_string(id) + "/acknowledge";

  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string answer;  // message or error
  };
  // Ids that do not parse as whole numbers in range (text, fractions, a 20-digit number, "+-1")
  // are rejected, while a well-formed id with no row, even -1, still answers 200. Acknowledging
  // the resolved row also answers 200 but changes it not, as checked below.
  const Case kCases[] = {
      {"POST", ack, std::nullopt, 400, "invalid request"},  // a body is required
      {"POST", ack, R"({"comment": 5})", 400, "invalid request"},
      {"POST", ack, "not json", 400, "invalid request"},
      {"POST", ack, "[]", 400, "invalid request"},
      {"POST", "/api/alerts/abc/acknowledge", "{}", 400, "invalid alert id"},
      {"POST", "/api/alerts/1.5/acknowledge", "{}", 400, "invalid alert id"},
      {"POST", "/api/alerts/99999999999999999999/acknowledge", "{}", 400, "invalid alert id"},
      {"POST", "/api/alerts/+-1/acknowledge", "{}", 400, "invalid alert id"},
      {"POST", "/api/alerts/999999/acknowledge", "{}", 200, "alert acknowledged"},
      {"POST", "/api/alerts/-1/acknowledge", "{}", 200, "alert acknowledged"},
      {"POST", "/api/alerts/" + std::to_string(resolved) + "/acknowledge", R"({"comment":"late"})", 200,
       "alert acknowledged"},
      {"POST", ack, "{}", 200, "alert acknowledged"},
      {"PUT", "/api/alerts/x/comment", R"({"comment":"a"})", 400, "invalid alert id"},
      {"PUT", "/api/alerts/" + std::to_string(id) + "/comment", R"({"comment":""})", 400, "comment is required"},
      {"PUT", "/api/alerts/" + std::to_string(id) + "/comment", "{}", 400, "comment is required"},
      {"PUT", "/api/alerts/" + std::to_string(id) + "/comment", R"({"comment":7})", 400, "comment is required"},
      {"PUT", "/api/alerts/" + std::to_string(resolved) + "/comment", R"({"comment":"post mortem"})", 200,
       "comment updated"},
      {"PUT", "/api/alerts/424242/comment", R"({"comment":"none"})", 200, "comment updated"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.value_or("(no body)"));
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    auto j = Parse(r);
    // Failures carry "error" and successes "message"; the empty default makes a missing key
    // compare unequal to any expected text.
    EXPECT_EQ(j.value(c.status == 200 ? "message" : "error", ""), c.answer) << r.body;
  }

  // Only the two inserted rows exist; acknowledging unknown ids created nothing.
  auto list = Parse(Call("GET", "/api/alerts"))["alerts"];
  ASSERT_EQ(list.size(), 2u);
  // Both rows carry the same second, so their order is not promised.
  for (const auto& a : list) {
    // This row was acknowledged by the "{}" case; every later comment PUT on it failed, so its
    // comment is the empty one stored then, and acknowledged_by is the logged-in user.
    if (a["id"] == id) {
      EXPECT_EQ(a["status"], "acknowledged");
      EXPECT_EQ(a["comment"], "");  // "{}" stores an empty comment, which is shown
      EXPECT_EQ(a["acknowledged_by"], "admin");
      EXPECT_TRUE(std::regex_match(a["acknowledged_at"].get<std::string>(), kJsonTime)) << a.dump();
      // Full key order of an acknowledged row; resolved_at is absent because the row never
      // resolved.
      EXPECT_EQ(Keys(a), (std::vector<std::string>{"id", "rule_id", "metric", "level", "status", "title", "message",
                                                   "value", "threshold", "comment", "acknowledged_by",
                                                   "acknowledged_at", "created_at"}));
    } else {
      EXPECT_EQ(a["status"], "resolved");  // acknowledging changed nothing
      EXPECT_EQ(a["comment"], "post mortem");
      // Members that were never set are left out of the answer rather than sent as null.
      EXPECT_FALSE(a.contains("acknowledged_by"));
    }
  }
}

// Every status is deleted, and the second call shows the count reflects rows actually removed.
TEST_F(AlertsAPI, ClearAllDeletesOpenAlertsToo) {
  Insert("cpu", "warning", "active", "a");
  Insert("cpu", "warning", "acknowledged", "b");
  Insert("cpu", "warning", "resolved", "c");
  auto r = Call("DELETE", "/api/alerts");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"alerts cleared","deleted":3})");
  r = Call("DELETE", "/api/alerts");
  EXPECT_EQ(r.body, R"({"message":"alerts cleared","deleted":0})");
}

TEST_F(AlertsAPI, RulesListAndUpdate) {
  auto r = Call("GET", "/api/alert-rules");
  ASSERT_EQ(r.status, 200);
  auto rules = Parse(r);
  // Sixteen seeded rules, ordered by metric name and, within a metric, from info through warning
  // to critical.
  ASSERT_EQ(rules.size(), 16u);
  EXPECT_EQ(Keys(rules[0]), (std::vector<std::string>{"id", "metric", "threshold", "level", "enabled", "created_at"}));
  std::vector<std::string> order;
  for (const auto& x : rules) order.push_back(x["metric"].get<std::string>() + "/" + x["level"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"cpu/info", "cpu/warning", "cpu/critical", "disk/info", "disk/warning",
                                             "disk/critical", "disk_io/warning", "disk_io/critical", "load/info",
                                             "load/warning", "load/critical", "network/warning",
                                             "network/critical", "ram/info", "ram/warning", "ram/critical"}));

  struct Case {
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string answer;
  };
  // "{}" and the unknown rule 777 both answer 200 without failing; 1e400 is out of range for a
  // double and is rejected like a text threshold.
  const Case kCases[] = {
      {"/api/alert-rules/3", R"({"enabled": true})", 200, "rule updated"},
      {"/api/alert-rules/3", "{}", 200, "rule updated"},
      {"/api/alert-rules/3", R"({"threshold": "high"})", 400, "invalid request"},
      {"/api/alert-rules/3", R"({"enabled": "yes"})", 400, "invalid request"},
      {"/api/alert-rules/3", R"({"threshold": 1e400})", 400, "invalid request"},
      {"/api/alert-rules/3", std::nullopt, 400, "invalid request"},
      {"/api/alert-rules/three", "{}", 400, "invalid rule id"},
      {"/api/alert-rules/1", R"({"threshold": -5.5})", 200, "rule updated"},
      {"/api/alert-rules/2", R"({"threshold": 0, "enabled": false})", 200, "rule updated"},
      {"/api/alert-rules/777", R"({"threshold": 1})", 200, "rule updated"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target + " " + c.body.value_or("(no body)"));
    auto res = Call("PUT", c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(Parse(res).value(c.status == 200 ? "message" : "error", ""), c.answer) << res.body;
  }
  // Rule 1 keeps enabled 0 from the quiet start since only its threshold was sent; rule 2 gets
  // both fields; rule 3 was enabled by the first case and keeps its seeded 95.0 because "{}"
  // changed nothing.
  auto p = Probe();
  EXPECT_EQ(p.Lines("SELECT id, threshold, enabled FROM alert_rules WHERE id <= 3 ORDER BY id"),
            (std::vector<std::string>{"1|-5.5|0", "2|0.0|0", "3|95.0|1"}));
  // Updating rule 777 inserted no row.
  EXPECT_EQ(p.Count("alert_rules"), 16);
}

TEST_F(AlertsAPI, ChannelsListUpdateAndMaskedSecrets) {
  FakeHttp telegram(HttpOptions{});
  server_->Stop();
  // The data was already made quiet by SetUp, so the restart keeps it as it is.
  Start({{"TELEGRAM_API_URL", telegram.URL()}}, false);

  auto r = Call("GET", "/api/notifications");
  ASSERT_EQ(r.status, 200);
  auto list = Parse(r);
  // Seeded channels come back sorted by type, each off with an empty "{}" config.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(Keys(list[0]), (std::vector<std::string>{"type", "enabled", "config", "updated_at"}));
  EXPECT_EQ(list[0]["type"], "discord");
  EXPECT_EQ(list[1]["type"], "email");
  EXPECT_EQ(list[2]["type"], "telegram");
  EXPECT_EQ(list[1]["config"], "{}");
  EXPECT_EQ(list[1]["enabled"], false);

  // The seeded channels are off.
  r = Call("POST", "/api/notifications/email/test");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "channel is disabled");

  struct Case {
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string answer;
  };
  // config must be a JSON string, not an object, and enabled a real boolean; an unknown type such
  // as slack still gets a row, and a body without enabled switches the channel off.
  const Case kCases[] = {
      {"/api/notifications/email", R"({"enabled": "true"})", 400, "invalid request"},
      {"/api/notifications/email", R"({"config": {"smtp_host": "x"}})", 400, "invalid request"},
      {"/api/notifications/email", "nonsense", 400, "invalid request"},
      {"/api/notifications/email", std::nullopt, 400, "invalid request"},
      {"/api/notifications/slack", R"({"enabled": true, "config": "{}"})", 200, "notification channel updated"},
      {"/api/notifications/email", R"({"config": "{\"smtp_host\":\"127.0.0.1\",\"to\":\"a@b\"}"})", 200,
       "notification channel updated"},
      {"/api/notifications/discord", R"({"enabled": true, "config": "not json at all"})", 200,
       "notification channel updated"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target + " " + c.body.value_or("(no body)"));
    auto res = Call("PUT", c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(Parse(res).value(c.status == 200 ? "message" : "error", ""), c.answer) << res.body;
  }

  list = Parse(Call("GET", "/api/notifications"));
  // The new slack row sorts between email and telegram.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]["type"], "telegram");
  EXPECT_EQ(list[2]["type"], "slack");
  EXPECT_EQ(list[2]["enabled"], true);
  EXPECT_EQ(list[1]["enabled"], false);  // absent "enabled" is false
  EXPECT_EQ(list[1]["config"], R"({"smtp_host":"127.0.0.1","to":"a@b"})");
  EXPECT_EQ(list[0]["config"], "not json at all");  // stored as given

  // Unknown types and configs that are not JSON fail as tests, with texts.
  r = Call("POST", "/api/notifications/slack/test");
  EXPECT_EQ(r.Error(), "channel not found");
  r = Call("POST", "/api/notifications/matrix/test");
  EXPECT_EQ(r.Error(), "channel not found");
  // The discord config saved as plain text only fails once a test tries to read it.
  r = Call("POST", "/api/notifications/discord/test");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(Contains(r.Error(), "invalid config")) << r.body;

  // The secret goes in, comes back masked, is stored sealed, and the mask
  // sent back keeps it.
  const std::string secret = "123456:TOKEN-SECRET-VALUE";
  // The config travels as a string, so it is dumped into one before being wrapped in the request
  // body.
  OJson cfg = {{"bot_token", secret}, {"chat_id", "42"}};
  r = Call("PUT", "/api/notifications/telegram", OJson{{"enabled", true}, {"config", cfg.dump()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  list = Parse(Call("GET", "/api/notifications"));
  EXPECT_EQ(list[3]["config"], R"({"bot_token":"********","chat_id":"42"})");
  auto p = Probe();
  // The stored row holds a sealed value, never the token itself.
  const std::string stored = p.Scalar("SELECT config FROM notification_channels WHERE type = 'telegram'");
  EXPECT_FALSE(Contains(stored, "TOKEN-SECRET")) << stored;
  EXPECT_TRUE(Contains(stored, "enc:v1:")) << stored;

  // Sending the mask back with a new chat_id keeps the sealed token; the request path below
  // carries the real token, which shows it was opened, not the mask sent.
  cfg = {{"bot_token", "********"}, {"chat_id", "77"}};
  r = Call("PUT", "/api/notifications/telegram", OJson{{"enabled", true}, {"config", cfg.dump()}}.dump());
  ASSERT_EQ(r.status, 200);
  r = Call("POST", "/api/notifications/telegram/test");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["message"], "test notification sent");
  auto reqs = telegram.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/bot" + secret + "/sendMessage");
  auto sent = OJson::parse(reqs[0].body);
  // The peer receives exactly these members in this order, with the newly saved chat_id.
  EXPECT_EQ(Keys(sent), (std::vector<std::string>{"chat_id", "parse_mode", "text"}));
  EXPECT_EQ(sent["chat_id"], "77");

  // Another server secret: the stored token no longer opens. The test says
  // so, the list still masks, and saving the secret again mends it.
  server_->Stop();
  // A different JWT_SECRET makes the stored seal fail to open, so the key used for sealing depends
  // on it.
  Start({{"TELEGRAM_API_URL", telegram.URL()}, {"JWT_SECRET", "another-server-secret"}}, false);
  r = Call("POST", "/api/notifications/telegram/test");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(Contains(r.Error(), "save the channel again")) << r.body;
  // Masking works without opening the seal, so the list still answers under the new key.
  EXPECT_EQ(Parse(Call("GET", "/api/notifications"))[3]["config"], R"({"bot_token":"********","chat_id":"77"})");
  cfg = {{"bot_token", secret}, {"chat_id", "77"}};
  // Saving the plain token again seals it under the current key; the next test then reaches the
  // peer a second time.
  r = Call("PUT", "/api/notifications/telegram", OJson{{"enabled", true}, {"config", cfg.dump()}}.dump());
  r = Call("POST", "/api/notifications/telegram/test");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(telegram.Requests().size(), 2u);
  // Neither the failed open nor the sends wrote the token to the server's log.
  EXPECT_FALSE(Contains(server_->Stderr(), "TOKEN-SECRET")) << server_->Stderr();
}

// Each fake peer fails in its own way; the server must answer every channel test with an error
// text and never echo the secret.
TEST_F(AlertsAPI, ChannelTestsAgainstBrokenPeersEndWithErrorTexts) {
  FakeHttp telegram500(HttpOptions{.status = 500});
  FakeHttp loop(HttpOptions{.redirectLoop = true});
  FakeHttp discord204(HttpOptions{.status = 204});
  FakeSmtp hanging(SmtpOptions{.hang = true});
  server_->Stop();
  Start({{"TELEGRAM_API_URL", telegram500.URL()}}, false);

  // ASSERT inside the lambda ends only the lambda, not the test.
  auto put = [&](const std::string& type, const OJson& cfg) {
    auto r = Call("PUT", "/api/notifications/" + type, OJson{{"enabled", true}, {"config", cfg.dump()}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  };
  put("telegram", {{"bot_token", "1:TG-SECRET"}, {"chat_id", "1"}});
  auto r = Call("POST", "/api/notifications/telegram/test");
  EXPECT_EQ(r.status, 400);
  // A non-success peer status becomes the error text with the number included.
  EXPECT_EQ(r.Error(), "telegram API status 500");

  put("discord", {{"webhook_url", loop.URL() + "/api/webhooks/HOOK-SECRET"}});
  r = Call("POST", "/api/notifications/discord/test");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.Error().empty());
  // The error for the redirect loop must not carry the webhook path, which holds the secret.
  EXPECT_FALSE(Contains(r.Error(), "HOOK-SECRET")) << r.Error();

  // A 204 answer from the webhook counts as success.
  put("discord", {{"webhook_url", discord204.URL() + "/ok"}});
  r = Call("POST", "/api/notifications/discord/test");
  EXPECT_EQ(r.status, 200) << r.body;
  auto embed = OJson::parse(discord204.Requests().at(0).body)["embeds"][0];
  EXPECT_EQ(embed["color"], 3447003);
  // The embed members arrive in this order; the colour value is pinned as sent.
  EXPECT_EQ(Keys(embed), (std::vector<std::string>{"color", "description", "timestamp", "title"}));

  // A mail server that greets and then says nothing: the route still
  // answers, bounded by its own deadline, while other routes go on.
  put("email", {{"smtp_host", "127.0.0.1"}, {"smtp_port", hanging.port()}, {"to", "ops@example.test"},
                {"smtp_user", "u"}, {"smtp_pass", "MAIL-SECRET"}});
  HttpResponse mail;
  // The client waits up to 40s so that the server's own deadline decides the outcome; meanwhile a
  // second request must still be answered.
  std::thread t([&] { mail = Call("POST", "/api/notifications/email/test", std::nullopt, {.timeout = 40s}); });
  // Answering here while the mail test hangs shows the stuck send does not block other routes.
  EXPECT_EQ(Call("GET", "/api/alert-rules").status, 200);
  t.join();
  EXPECT_EQ(mail.status, 400);
  EXPECT_FALSE(mail.Error().empty());
  EXPECT_FALSE(Contains(mail.Error(), "MAIL-SECRET")) << mail.body;

  // The log is checked once at the end so that every failure path above is covered.
  const std::string log = server_->Stderr();
  for (const char* s : {"TG-SECRET", "HOOK-SECRET", "MAIL-SECRET"}) EXPECT_FALSE(Contains(log, s)) << log;
}

TEST_F(AlertsAPI, RoutesNeedAToken) {
  // Every alert and channel route, including GETs, is sent "{}" with no token.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/alerts"},
           {"DELETE", "/api/alerts"},
           {"GET", "/api/alerts/active"},
           {"POST", "/api/alerts/1/acknowledge"},
           {"PUT", "/api/alerts/1/comment"},
           {"GET", "/api/alert-rules"},
           {"PUT", "/api/alert-rules/1"},
           {"GET", "/api/notifications"},
           {"PUT", "/api/notifications/email"},
           {"POST", "/api/notifications/email/test"}}) {
    auto r = tvtest::Request(server_->port(), method, target, "{}");
    EXPECT_EQ(r.status, 401) << method << " " << target;
  }
  // No row was written, so nothing ran behind the 401 answers.
  EXPECT_EQ(Probe().Count("alerts"), 0);
}

// A real sample crosses a rule: the engine opens the alert and its
// notification reaches the stand-in Telegram API.
TEST_F(AlertsAPI, EngineOpensAnAlertFromASampleAndSendsIt) {
  FakeHttp telegram(HttpOptions{});
  // The server is stopped before the rows change, and the quiet=false start below keeps the edits.
  server_->Stop();
  {
    auto p = Probe();
    // Any CPU value is above -1; every other rule stays off.
    p.Exec("UPDATE alert_rules SET enabled = 1, threshold = -1 WHERE metric = 'cpu' AND level = 'info'");
    p.Exec("UPDATE settings SET value = 'true' WHERE key = 'live_monitoring_enabled'");
    // The config is written unsealed; plain members stored that way are used as they are, so the
    // engine can send with it.
    p.Exec("UPDATE notification_channels SET enabled = 1, config = '{\"bot_token\":\"9:x\",\"chat_id\":\"5\"}' "
           "WHERE type = 'telegram'");
  }
  Start({{"TELEGRAM_API_URL", telegram.URL()}}, false);

  // Polls up to 20s for the first send, since the alert only opens once a sample is taken.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (telegram.Requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  auto reqs = telegram.Requests();
  // One crossing opens one alert and sends one message.
  ASSERT_EQ(reqs.size(), 1u) << server_->Stderr();
  const std::string text = OJson::parse(reqs[0].body)["text"];
  EXPECT_TRUE(text.starts_with("[INFO] INFO CPU Alert\nCPU is at ")) << text;
  EXPECT_TRUE(Contains(text, "(threshold: -1.0%)\n\nMetric: cpu\nValue: ")) << text;
  EXPECT_TRUE(Contains(text, "\nThreshold: -1.00\nTime: ")) << text;

  auto active = Parse(Call("GET", "/api/alerts/active"));
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["title"], "INFO CPU Alert");
  EXPECT_EQ(active[0]["status"], "active");
  // A fresh alert has neither comment nor resolved_at in its answer.
  EXPECT_FALSE(active[0].contains("comment"));
  EXPECT_FALSE(active[0].contains("resolved_at"));

  // Raising the threshold far above resolves it at the next sample.
  ASSERT_EQ(Call("PUT", "/api/alert-rules/1", R"({"threshold": 1000})").status, 200);
  // Polls up to 10s for the next sample to resolve the open alert.
  const auto until2 = std::chrono::steady_clock::now() + 10s;
  while (Parse(Call("GET", "/api/alerts/active")).size() != 0 && std::chrono::steady_clock::now() < until2)
    std::this_thread::sleep_for(100ms);
  auto all = Parse(Call("GET", "/api/alerts"));
  // The same row is resolved rather than a new one opened, and no second message reaches the peer.
  ASSERT_EQ(all["total"], 1);
  EXPECT_EQ(all["alerts"][0]["status"], "resolved");
  EXPECT_TRUE(all["alerts"][0].contains("resolved_at"));
  EXPECT_EQ(telegram.Requests().size(), 1u);
}

}  // namespace

namespace {

// A notification hanging on its peer does not hold up shutdown.
TEST_F(AlertsAPI, ShutdownDoesNotWaitForAHangingSend) {
  // The peer accepts the request and never answers, so a send stays in flight.
  FakeHttp telegram(HttpOptions{.hang = true});
  server_->Stop();
  {
    auto p = Probe();
    // CPU and load rules at -1 fire on any sample, so a send starts soon after startup.
    p.Exec("UPDATE alert_rules SET enabled = 1, threshold = -1 WHERE metric IN ('cpu', 'load')");
    p.Exec("UPDATE settings SET value = 'true' WHERE key = 'live_monitoring_enabled'");
    p.Exec("UPDATE notification_channels SET enabled = 1, config = '{\"bot_token\":\"9:x\",\"chat_id\":\"5\"}' "
           "WHERE type = 'telegram'");
  }
  Start({{"TELEGRAM_API_URL", telegram.URL()}}, false);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (telegram.Requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  // Shutdown is only tested once a send is known to be held by the peer.
  ASSERT_FALSE(telegram.Requests().empty()) << server_->Stderr();
  // SIGTERM with a 5-second bound must give a zero result even though the send to the hanging peer
  // is still open.
  EXPECT_EQ(server_->Stop(SIGTERM, 5s), 0) << server_->Stderr();
}

}  // namespace
