// Notification channels against stand-in peers on 127.0.0.1: what the mail
// server and the HTTP endpoints receive, the error texts, the time limits,
// and the channel rows read from a real database.
#include "alerts/notifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>

#include "alerts/fake_peers.hpp"
#include "database/db.hpp"
#include "support/alert_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
using alerttest::FakeHttp;
using alerttest::FakeSmtp;
using alerttest::HttpOptions;
using alerttest::SmtpOptions;
using alerttest::TestCert;
using models::Json;

constexpr const char* kMailName = "mail.example.test";  // not a local name, resolved to 127.0.0.1 here

// The expected texts in these tests (cpu at 85.3 against a threshold of 80, level warning) come
// from this shared fixture.
models::Alert WarningCPUAlert() { return testsupport::WarningCPUAlert(1); }

// Collects keys in the order the object iterates them, so the comparisons below check both the key
// set and that order.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Builds a minimal email channel config as JSON text. Keys in extra are added or override the
// defaults, for example the credentials in the AUTH cases.
std::string EmailConfig(const std::string& host, int port, Json extra = Json::object()) {
  Json j = Json::object();
  j["smtp_host"] = host;
  j["smtp_port"] = port;
  j["from"] = "torvane@example.test";
  j["to"] = "ops@example.test";
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = *it;
  return j.dump();
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

class NotifierTest : public ::testing::Test {
 protected:
  // Each test gets a fresh certificate, with its own temporary file and server context.
  void SetUp() override { cert_ = std::make_unique<TestCert>(); }

  // A notifier with short limits, trusting the test certificate and
  // resolving the mail name to 127.0.0.1 on `port`.
  alerts::Notifier Make(int smtpPort = 0, bool trust = true, std::string telegramAPI = "",
                        alerts::SendLimits limits = {2s, 5s}) const {
    alerts::NotifierOptions o;
    o.limits = limits;
    // Without trust, no CA file is set, so the client has nothing that vouches for the self-signed
    // certificate.
    if (trust) o.caFile = cert_->certPath();
    // Each entry reads name:port:address. It maps the mail name to loopback on the fake server's
    // port, so the client connects locally while still treating the host as non-local.
    if (smtpPort) o.resolve.push_back(std::string(kMailName) + ":" + std::to_string(smtpPort) + ":127.0.0.1");
    if (!telegramAPI.empty()) o.telegramAPI = telegramAPI;
    // Null store and secret box; tests that use this helper call only the direct send methods.
    return alerts::Notifier(nullptr, nullptr, o);
  }

  std::unique_ptr<TestCert> cert_;
};

// The subject puts the uppercased level in brackets before the title. The body adds metric, value
// and threshold with two decimals, then the time. The time suffix follows the stored offset: 3600
// s gives +01:00.
TEST(NotificationTextTest, SubjectBodyAndColours) {
  auto a = WarningCPUAlert();
  EXPECT_EQ(alerts::alertSubject(a), "[WARNING] WARNING CPU Alert");
  EXPECT_EQ(alerts::alertBody(a),
            "CPU is at 85.3% (threshold: 80.0%)\n\nMetric: cpu\nValue: 85.30\nThreshold: 80.00\n"
            "Time: 2023-11-14T22:13:20Z");
  a.CreatedAt.offset = 3600;
  EXPECT_TRUE(alerts::alertBody(a).ends_with("Time: 2023-11-14T23:13:20+01:00"));

  struct Case {
    const char* level;
    int want;
  };
  // Levels match the colours exactly and with case: a capitalised, empty or unknown level gets the
  // info colour.
  for (const auto& c : {Case{"warning", 16761095}, Case{"critical", 16724273}, Case{"info", 3447003},
                        Case{"Critical", 3447003}, Case{"", 3447003}, Case{"urgent", 3447003}})
    EXPECT_EQ(alerts::discordColor(c.level), c.want) << c.level;
}

// ---- e-mail -------------------------------------------------------------------

TEST_F(NotifierTest, EmailExchangeCases) {
  struct Case {
    const char* name;
    SmtpOptions server;
    bool useCert;      // the server has a certificate for STARTTLS
    bool trust;        // the client trusts it
    bool mailName;     // connect by a name that is not local
    bool credentials;  // smtp_user and smtp_pass set
    const char* error; // "" for success, else a part of the error text
    bool wantTLS;
    bool wantAuth;
  };
  // Sending credentials in clear text is accepted only toward the loopback address. Toward the
  // non-local name, the client refuses before AUTH, so authSeen stays false. An untrusted
  // certificate fails the handshake, so tls is never recorded.
  static const Case kCases[] = {
      {"plain, no credentials", {}, false, true, false, false, "", false, false},
      {"PLAIN over plain text to 127.0.0.1", {.auth = true}, false, true, false, true, "", false, true},
      {"PLAIN refused over plain text to a remote name", {.auth = true}, false, true, true, true,
       "unencrypted connection", false, false},
      {"STARTTLS then PLAIN to a remote name", {.startTLS = true, .auth = true}, true, true, true, true, "", true,
       true},
      {"STARTTLS whenever offered", {.startTLS = true}, true, true, true, false, "", true, false},
      {"untrusted certificate", {.startTLS = true, .auth = true}, true, false, true, true, "smtp: ", false, false},
      {"credentials but no AUTH offered", {}, false, true, false, true, "server doesn't support AUTH", false,
       false},
      {"EHLO refused, HELO instead", {.rejectEHLO = true}, false, true, false, false, "", false, false},
      {"credentials rejected", {.auth = true, .authCode = 535}, false, true, false, true, "smtp: ", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server for each case gives exactly one recorded session per case.
    FakeSmtp server(c.server, c.useCert ? cert_.get() : nullptr);
    auto n = Make(server.port(), c.trust);
    Json extra = Json::object();
    if (c.credentials) extra = Json{{"smtp_user", "mailer"}, {"smtp_pass", "pa55-SECRET"}};
    const std::string host = c.mailName ? kMailName : "127.0.0.1";
    auto err = n.sendEmail(EmailConfig(host, server.port(), extra), "Subject line", "Body line");
    auto sessions = server.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    // An empty expected error means the case must succeed.
    if (*c.error == 0) {
      EXPECT_EQ(err, std::nullopt);
      EXPECT_TRUE(s.dataComplete);
      EXPECT_EQ(s.mailFrom, "<torvane@example.test>");
      EXPECT_EQ(s.rcptTo, "<ops@example.test>");
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(Contains(*err, c.error)) << *err;
      // No error text may contain the password, whatever the failing path.
      EXPECT_FALSE(Contains(*err, "pa55-SECRET")) << *err;
      EXPECT_FALSE(s.dataComplete);
    }
    EXPECT_EQ(s.tls, c.wantTLS);
    EXPECT_EQ(s.authSeen, c.wantAuth);
    // When both happened, AUTH must have been sent after the upgrade.
    if (s.authSeen && c.wantTLS) {
      EXPECT_TRUE(s.authOverTLS);
    }
    if (c.wantAuth && *c.error == 0) {
      // PLAIN is an empty authorisation identity, the user and the password, each separated by a
      // NUL: 1 + 6 + 1 + 11 = 19 bytes.
      EXPECT_EQ(s.authPlain, std::string("\0mailer\0pa55-SECRET", 19));
    }
    // After a 502 reply to EHLO, the second command must be HELO.
    if (c.server.rejectEHLO) {
      ASSERT_GE(s.commands.size(), 2u);
      EXPECT_TRUE(s.commands[1].starts_with("HELO localhost")) << s.commands[1];
    } else if (!s.commands.empty()) {
      EXPECT_EQ(s.commands[0], "EHLO localhost");
    }
  }
}

// Each message arrives as From, To and Subject headers, a blank line, then the body with LF turned
// into CRLF.
TEST_F(NotifierTest, EmailMessageIsExactWithCrLfAndDotStuffing) {
  FakeSmtp server(SmtpOptions{});
  auto n = Make();
  auto a = WarningCPUAlert();
  ASSERT_EQ(n.sendEmail(EmailConfig("127.0.0.1", server.port()), alerts::alertSubject(a), alerts::alertBody(a)),
            std::nullopt);
  // The fake server strips one leading dot, so receiving these lines unchanged shows the client
  // doubled each leading dot. A lone "." did not end the data early, and an existing CRLF was not
  // doubled.
  ASSERT_EQ(n.sendEmail(EmailConfig("127.0.0.1", server.port()), "dots", ".first\nmiddle\n.\n..two\r\nend"),
            std::nullopt);
  auto sessions = server.Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].data,
            "From: torvane@example.test\r\nTo: ops@example.test\r\nSubject: [WARNING] WARNING CPU Alert\r\n\r\n"
            "CPU is at 85.3% (threshold: 80.0%)\r\n\r\nMetric: cpu\r\nValue: 85.30\r\nThreshold: 80.00\r\n"
            "Time: 2023-11-14T22:13:20Z");
  EXPECT_EQ(sessions[1].data,
            "From: torvane@example.test\r\nTo: ops@example.test\r\nSubject: dots\r\n\r\n"
            ".first\r\nmiddle\r\n.\r\n..two\r\nend");
  // A completed send closes its session with QUIT.
  EXPECT_TRUE(sessions[0].quit);
}

// Any CR or LF in either address gets the same error. A connection count of zero shows the check
// happens before any connection, so no injected command reaches the server.
TEST_F(NotifierTest, EmailRefusesLineBreaksInAddressesBeforeConnecting) {
  FakeSmtp server(SmtpOptions{});
  auto n = Make();
  struct Case {
    const char* from;
    const char* to;
  };
  for (const auto& c : {Case{"a@b\r\nRCPT TO:<x@y>", "ops@example.test"}, Case{"a@b", "ops@example.test\n"},
                        Case{"a\rb", "c"}, Case{"a", "x@y\r\nDATA"}}) {
    Json cfg{{"smtp_host", "127.0.0.1"}, {"smtp_port", server.port()}, {"from", c.from}, {"to", c.to}};
    EXPECT_EQ(n.sendEmail(cfg.dump(), "s", "b"), "smtp: A line must not contain CR or LF") << c.from << c.to;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(NotifierTest, EmailConfigErrors) {
  auto n = Make();
  struct Case {
    std::string config;
    std::string want;
  };
  // Missing or empty host or recipient reports "not configured". Wrong types name the field, and
  // bad ports or host names are rejected by the smtp check. Parse errors carry a byte position.
  const Case kCases[] = {
      {"{}", "email not configured"},
      {"null", "email not configured"},
      {R"({"smtp_host":"mail","to":""})", "email not configured"},
      {R"({"to":"a@b","smtp_host":null})", "email not configured"},
      {R"({"smtp_host":"mail","to":"a@b","smtp_port":"587"})", "invalid config: smtp_port must be an integer"},
      {R"({"smtp_host":"mail","to":"a@b","smtp_port":587.5})", "invalid config: smtp_port must be an integer"},
      {R"({"smtp_host":5,"to":"a@b"})", "invalid config: smtp_host must be a text"},
      {R"({"smtp_host":"mail","to":"a@b","smtp_pass":["SECRET"]})", "invalid config: smtp_pass must be a text"},
      {R"({"smtp_host":"mail","to":"a@b","smtp_port":70000})", "smtp: invalid port 70000"},
      {R"({"smtp_host":"mail/../x","to":"a@b"})", "smtp: invalid host name"},
      {R"({"smtp_host":"a@b","to":"a@b"})", "smtp: invalid host name"},
      {"[]", "invalid config: not a JSON object"},
      {"\"text\"", "invalid config: not a JSON object"},
      {R"({"smtp_pass":"SECRET)", "invalid config: not valid JSON (at byte 21)"},
      {"", "invalid config: not valid JSON (at byte 1)"},
  };
  for (const auto& c : kCases) {
    auto err = n.sendEmail(c.config, "s", "b");
    ASSERT_TRUE(err.has_value()) << c.config;
    EXPECT_EQ(*err, c.want) << c.config;
  }
}

// Both peers accept connections but never answer. The first case depends on the notifier's own
// limits. The second sets a 1 s caller bound against far longer limits, so ending early shows the
// bound is obeyed.
TEST_F(NotifierTest, SilentPeersEndWithinTheLimits) {
  FakeSmtp smtp(SmtpOptions{.hang = true});
  FakeHttp http(HttpOptions{.hang = true});
  struct Case {
    const char* name;
    alerts::SendLimits limits;
    std::chrono::milliseconds callerBound;  // 0: none
  };
  const Case kCases[] = {
      {"whole-exchange limit", {1s, 1s}, 0ms},
      {"caller bound shorter than the limits", {10s, 30s}, 1s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto n = Make(0, true, http.URL(), c.limits);
    alerts::SendBound b;
    auto start = alerts::Clock::now();
    if (c.callerBound.count()) b.by = start + c.callerBound;
    auto mail = n.sendEmail(EmailConfig("127.0.0.1", smtp.port()), "s", "b", b);
    // The bound is renewed so that time spent on the email send does not count against the
    // Telegram send.
    if (c.callerBound.count()) b.by = alerts::Clock::now() + c.callerBound;
    auto tg = n.sendTelegram(R"({"bot_token":"777:SECRET","chat_id":"1"})", "t", b);
    auto elapsed = alerts::Clock::now() - start;
    ASSERT_TRUE(mail.has_value());
    ASSERT_TRUE(tg.has_value());
    EXPECT_TRUE(Contains(*mail, "smtp: ")) << *mail;
    // The bot token must not appear in the timeout error.
    EXPECT_FALSE(Contains(*tg, "SECRET")) << *tg;
    // Generous: the point is that the sends end, not how fast.
    EXPECT_LT(elapsed, 20s);
  }
}

// A deadline cancelled through its flag and a bound already in the past both return the deadline
// error without connecting.
TEST_F(NotifierTest, CancelledDeadlineSendsNothing) {
  FakeSmtp smtp(SmtpOptions{});
  auto n = Make();
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto d = util::Deadline().WithCancel(flag);
  // The max time point leaves the cancelled deadline as the only reason to stop.
  alerts::SendBound b{alerts::Clock::time_point::max(), &d};
  EXPECT_EQ(n.sendEmail(EmailConfig("127.0.0.1", smtp.port()), "s", "b", b), "context deadline exceeded");
  alerts::SendBound past{alerts::Clock::now() - 1ms, nullptr};
  EXPECT_EQ(n.sendEmail(EmailConfig("127.0.0.1", smtp.port()), "s", "b", past), "context deadline exceeded");
  EXPECT_EQ(smtp.connections(), 0);
}

// ---- Telegram and Discord -----------------------------------------------------

TEST_F(NotifierTest, TelegramPostsSendMessageJson) {
  FakeHttp http(HttpOptions{});
  auto n = Make(0, true, http.URL());
  const std::string text = "[WARNING] WARNING CPU Alert\nCPU is at 85.3% <b>&</b>";
  // An unknown key such as extra is ignored.
  ASSERT_EQ(n.sendTelegram(R"({"bot_token":"123456:ABC-def_9","chat_id":"-100200","extra":1})", text),
            std::nullopt);
  auto reqs = http.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The path is /bot, then the token, then /sendMessage, under the telegramAPI base.
  EXPECT_EQ(reqs[0].target, "/bot123456:ABC-def_9/sendMessage");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  Json body = Json::parse(reqs[0].body);
  // Exactly these keys are sent, and chat_id stays a string.
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"chat_id", "parse_mode", "text"}));
  EXPECT_EQ(body["chat_id"], "-100200");
  EXPECT_EQ(body["parse_mode"], "HTML");
  EXPECT_EQ(body["text"], text);  // unchanged, no HTML escaping
}

TEST_F(NotifierTest, DiscordPostsOneEmbedWithColour) {
  // A 204 reply with no body must count as success.
  FakeHttp http(HttpOptions{.status = 204});
  auto n = Make();
  struct Case {
    const char* level;
    int color;
  };
  const Case kCases[] = {{"critical", 16724273}, {"warning", 16761095}, {"info", 3447003}};
  // The path and query of the webhook URL, wait=true included, must reach the server unchanged.
  for (const auto& c : kCases)
    ASSERT_EQ(n.sendDiscord(Json{{"webhook_url", http.URL() + "/api/webhooks/1/tok?wait=true"}}.dump(), "Title",
                            "Line 1\nLine 2", c.level),
              std::nullopt)
        << c.level;
  auto reqs = http.Requests();
  ASSERT_EQ(reqs.size(), std::size(kCases));
  // The timestamp must be UTC with a Z suffix and no fractional seconds.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, "/api/webhooks/1/tok?wait=true");
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    Json body = Json::parse(reqs[i].body);
    EXPECT_EQ(Keys(body), std::vector<std::string>{"embeds"});
    ASSERT_EQ(body["embeds"].size(), 1u);
    const Json& e = body["embeds"][0];
    EXPECT_EQ(Keys(e), (std::vector<std::string>{"color", "description", "timestamp", "title"}));
    EXPECT_EQ(e["color"], kCases[i].color);
    EXPECT_EQ(e["description"], "Line 1\nLine 2");
    EXPECT_EQ(e["title"], "Title");
    EXPECT_TRUE(std::regex_match(e["timestamp"].get<std::string>(), rfc3339)) << e["timestamp"];
  }
}

TEST_F(NotifierTest, HttpFailuresNeverShowTokenOrWebhook) {
  struct Case {
    const char* name;
    HttpOptions server;
    bool closedPort;
    const char* telegramError;  // exact, or nullptr for "some transport error"
    const char* discordError;
  };
  // Status errors are compared exactly. For transport failures, only the content is checked: never
  // empty, and never carrying the token or the webhook path.
  const Case kCases[] = {
      {"status 500", {.status = 500}, false, "telegram API status 500", "discord webhook status 500"},
      {"status 404", {.status = 404}, false, "telegram API status 404", "discord webhook status 404"},
      {"redirect loop", {.redirectLoop = true}, false, nullptr, nullptr},
      {"silent peer", {.hang = true}, false, nullptr, nullptr},
      {"nothing listening", {}, true, nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHttp http(c.server);
    // FreePort gives a port with nothing listening, for the refused-connection case.
    const std::string base = c.closedPort ? "http://127.0.0.1:" + std::to_string(tvtest::FreePort()) : http.URL();
    // Short limits keep the silent-peer case to a few seconds.
    auto n = Make(0, true, base, {1s, 2s});
    auto tg = n.sendTelegram(R"({"bot_token":"999:SECRET-TOKEN","chat_id":"5"})", "t");
    auto dc = n.sendDiscord(Json{{"webhook_url", base + "/api/webhooks/42/SECRET-HOOK"}}.dump(), "t", "d", "info");
    ASSERT_TRUE(tg.has_value());
    ASSERT_TRUE(dc.has_value());
    if (c.telegramError) {
      EXPECT_EQ(*tg, c.telegramError);
    }
    if (c.discordError) {
      EXPECT_EQ(*dc, c.discordError);
    }
    for (const auto& err : {*tg, *dc}) {
      EXPECT_FALSE(Contains(err, "SECRET")) << err;
      EXPECT_FALSE(Contains(err, "/api/webhooks")) << err;
      EXPECT_FALSE(err.empty());
    }
  }
  // Addresses libcurl refuses outright.
  auto n = Make();
  // Bad schemes, an out-of-range port, unparsable text and a broken IPv6 literal must all fail
  // without echoing the URL.
  for (const char* hook : {"ftp://127.0.0.1/SECRET", "http://127.0.0.1:99999/SECRET", "not a url SECRET",
                           "http://[::1/SECRET", "file:///etc/SECRET"}) {
    auto err = n.sendDiscord(Json{{"webhook_url", hook}}.dump(), "t", "d", "info");
    ASSERT_TRUE(err.has_value()) << hook;
    EXPECT_FALSE(Contains(*err, "SECRET")) << *err;
  }
}

TEST_F(NotifierTest, HttpConfigErrors) {
  auto n = Make();
  struct Case {
    bool telegram;
    const char* config;
    const char* want;
  };
  // Missing or empty required fields report "not configured", wrong types name the field, and bad
  // JSON gives a byte position.
  const Case kCases[] = {
      {true, "{}", "telegram not configured"},
      {true, R"({"bot_token":"1:x"})", "telegram not configured"},
      {true, R"({"bot_token":"1:x","chat_id":12345})", "invalid config: chat_id must be a text"},
      {true, R"({"bot_token":1,"chat_id":"1"})", "invalid config: bot_token must be a text"},
      {true, "nope", "invalid config: not valid JSON (at byte 2)"},
      {false, "{}", "discord not configured"},
      {false, R"({"webhook_url":""})", "discord not configured"},
      {false, R"({"webhook_url":true})", "invalid config: webhook_url must be a text"},
  };
  for (const auto& c : kCases) {
    auto err = c.telegram ? n.sendTelegram(c.config, "t") : n.sendDiscord(c.config, "t", "d", "info");
    EXPECT_EQ(err, c.want) << c.config;
  }
}

TEST(NotifierOptionsTest, TelegramAddressFromEnvironment) {
  {
    tvtest::ScopedEnv env{{"TELEGRAM_API_URL", std::nullopt}};
    // Unset and empty values both give the default base; a trailing slash is removed from a set
    // value.
    EXPECT_EQ(alerts::NotifierOptions::FromEnv().telegramAPI, "https://api.telegram.org");
  }
  {
    tvtest::ScopedEnv env{{"TELEGRAM_API_URL", "http://127.0.0.1:8081/"}};
    EXPECT_EQ(alerts::NotifierOptions::FromEnv().telegramAPI, "http://127.0.0.1:8081");
  }
  {
    tvtest::ScopedEnv env{{"TELEGRAM_API_URL", ""}};
    EXPECT_EQ(alerts::NotifierOptions::FromEnv().telegramAPI, "https://api.telegram.org");
  }
}

// ---- channel rows from the database -------------------------------------------

class ChannelNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test opens a database in its own temporary directory. The store shares its SQL pool,
    // and the box seals configs under a fixed server secret.
    db_ = database::DB::Connect(dir_.path());
    store_ = std::make_shared<alerts::Store>(db_->SQL);
    box_ = std::make_shared<alerts::SecretBox>("server-secret-for-tests");
  }

  // Test set-up writes the rows directly; the routes that do it come later.
  void SetChannel(const std::string& type, bool enabled, const std::string& config) {
    auto c = db_->SQL->Acquire();
    // Upserts on type, so a second call for the same type replaces enabled and config instead of
    // failing.
    c->Exec("INSERT INTO notification_channels (type, enabled, config) VALUES (?, ?, ?) "
            "ON CONFLICT(type) DO UPDATE SET enabled = excluded.enabled, config = excluded.config",
            type, enabled ? 1 : 0, config);
  }

  // Uses the database store and the given box, so a test can swap the secret.
  alerts::Notifier Make(std::shared_ptr<const alerts::SecretBox> box, const std::string& telegramAPI = "") {
    alerts::NotifierOptions o;
    o.limits = {1s, 3s};
    if (!telegramAPI.empty()) o.telegramAPI = telegramAPI;
    return alerts::Notifier(store_, std::move(box), o);
  }

  // Declared first, so the variable is set before SetUp connects the database and stays set for
  // the fixture's lifetime.
  tvtest::ScopedEnv env_{{"ADMIN_PASSWORD", "Admin123!"}};
  tvtest::TempDir dir_{"torvane-notifier"};
  std::unique_ptr<database::DB> db_;
  std::shared_ptr<alerts::Store> store_;
  std::shared_ptr<alerts::SecretBox> box_;
};

TEST_F(ChannelNotifierTest, LoadsSeededChannelsInStorageOrder) {
  // A new database holds three disabled channels with empty configs, in the order email, telegram,
  // discord.
  auto channels = store_->LoadChannels(util::Deadline::After(5s));
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0].Type, "email");
  EXPECT_EQ(channels[1].Type, "telegram");
  EXPECT_EQ(channels[2].Type, "discord");
  for (const auto& c : channels) {
    EXPECT_FALSE(c.Enabled);
    EXPECT_EQ(c.Config, "{}");
  }
  // Any stored number other than 1 is off.
  db_->SQL->Acquire()->Exec("UPDATE notification_channels SET enabled = 2 WHERE type = 'email'");
  EXPECT_FALSE(store_->LoadChannels({})[0].Enabled);
}

TEST_F(ChannelNotifierTest, TestChannelAnswers) {
  FakeHttp http(HttpOptions{});
  // The token is stored sealed, so a successful send shows that TestChannel opens it with the box.
  const std::string sealed = box_->SealConfig(R"({"bot_token":"555:SECRET-BOT","chat_id":"9"})", "{}");
  SetChannel("telegram", true, sealed);
  // The email row points at port 1; the disabled answer comes without any attempt to reach it.
  SetChannel("email", false, EmailConfig("127.0.0.1", 1));
  SetChannel("slack", true, "{}");
  auto n = Make(box_, http.URL());
  const auto d = util::Deadline::After(15s);
  struct Case {
    const char* type;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"slack", "channel not found"},     // a row the notifier has no use for
      {"matrix", "channel not found"},    // no row at all
      {"email", "channel is disabled"},   // even with a complete config
      {"discord", "channel is disabled"},
      {"Telegram", "channel not found"},  // types match exactly
      {"telegram", std::nullopt},
  };
  // All the cases share one 15 s deadline.
  for (const auto& c : kCases) EXPECT_EQ(n.TestChannel(c.type, d), c.want) << c.type;

  auto reqs = http.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/bot555:SECRET-BOT/sendMessage");
  EXPECT_EQ(Json::parse(reqs[0].body)["text"],
            "[TEST] Torvane Monitor Notification\nThis is a test notification to verify your channel configuration.");

  // Under another server secret the sealed token no longer opens.
  auto other = Make(std::make_shared<alerts::SecretBox>("a-different-secret"), http.URL());
  // The error must tell the user to save the channel again and must not carry the token. The
  // request count staying at one shows nothing was sent.
  auto err = other.TestChannel("telegram", d);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Contains(*err, "save the channel again")) << *err;
  EXPECT_FALSE(Contains(*err, "SECRET")) << *err;
  EXPECT_EQ(http.Requests().size(), 1u);
}

TEST_F(ChannelNotifierTest, TestChannelStopsAtTheCallersBound) {
  FakeHttp http(HttpOptions{.hang = true});
  SetChannel("discord", true, Json{{"webhook_url", http.URL() + "/hook"}}.dump());
  // With a silent peer, the 1 s bound passed as the third argument must end the call well before
  // the 10 s limit. The request is still recorded, because the fake records it before hanging.
  alerts::NotifierOptions o;  // the production limits: 10 s and 30 s
  alerts::Notifier n(store_, box_, o);
  auto start = alerts::Clock::now();
  auto err = n.TestChannel("discord", util::Deadline::After(15s), start + 1s);
  ASSERT_TRUE(err.has_value());
  EXPECT_LT(alerts::Clock::now() - start, 9s);
  EXPECT_EQ(http.Requests().size(), 1u);
}

TEST_F(ChannelNotifierTest, SendAlertGoesOnPastAFailingChannel) {
  FakeHttp telegram(HttpOptions{});
  FakeHttp discord(HttpOptions{.status = 204});
  // Nothing listens on the mail port: the e-mail fails first.
  SetChannel("email", true,
             box_->SealConfig(EmailConfig("127.0.0.1", tvtest::FreePort(),
                                          Json{{"smtp_user", "u"}, {"smtp_pass", "MAIL-SECRET"}}),
                              "{}"));
  SetChannel("telegram", true, box_->SealConfig(R"({"bot_token":"1:TG-SECRET","chat_id":"3"})", "{}"));
  SetChannel("discord", true, box_->SealConfig(Json{{"webhook_url", discord.URL() + "/w/HOOK-SECRET"}}.dump(), "{}"));
  auto n = Make(box_, telegram.URL());
  auto a = WarningCPUAlert();
  a.Level = "critical";

  testing::internal::CaptureStderr();
  n.SendAlert(a);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(Contains(log, "notifier: email: smtp: ")) << log;
  for (const char* secret : {"MAIL-SECRET", "TG-SECRET", "HOOK-SECRET"}) EXPECT_FALSE(Contains(log, secret)) << log;
  auto tg = telegram.Requests();
  ASSERT_EQ(tg.size(), 1u);
  // The Telegram text is the subject and the body joined by one newline.
  EXPECT_EQ(Json::parse(tg[0].body)["text"], alerts::alertSubject(a) + "\n" + alerts::alertBody(a));
  auto dc = discord.Requests();
  ASSERT_EQ(dc.size(), 1u);
  EXPECT_EQ(dc[0].target, "/w/HOOK-SECRET");
  Json e = Json::parse(dc[0].body)["embeds"][0];
  EXPECT_EQ(e["color"], 16724273);
  // The bracket prefix and the colour follow the alert's critical level, while the title itself
  // keeps the fixture's warning wording.
  EXPECT_EQ(e["title"], "[CRITICAL] WARNING CPU Alert");
  EXPECT_EQ(e["description"], alerts::alertBody(a));
}

TEST_F(ChannelNotifierTest, SendAlertWithEveryChannelDisabledSendsNothing) {
  FakeHttp http(HttpOptions{});
  SetChannel("telegram", false, R"({"bot_token":"1:x","chat_id":"3"})");
  // A disabled row is skipped silently: nothing is logged and nothing connects.
  auto n = Make(box_, http.URL());
  testing::internal::CaptureStderr();
  n.SendAlert(WarningCPUAlert());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(http.connections(), 0);
}

TEST_F(ChannelNotifierTest, ChannelQueryFailureIsReported) {
  auto n = Make(box_);
  // A corrupt time on another row makes loading all channels fail. Even the email lookup reports
  // the time error, and SendAlert logs the load failure.
  db_->SQL->Acquire()->Exec("UPDATE notification_channels SET updated_at = 'garbage' WHERE type = 'discord'");
  auto err = n.TestChannel("email", util::Deadline::After(5s));
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Contains(*err, "time")) << *err;
  testing::internal::CaptureStderr();
  n.SendAlert(WarningCPUAlert());
  EXPECT_TRUE(Contains(testing::internal::GetCapturedStderr(), "notifier: load channels: "));
}

}  // namespace
