// Black-box checks of the server's spine: start-up and shutdown, the
// database it creates and seeds, the accounts routes and the HTTP front door.
// Every test runs the built executable with its own data directory and port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <map>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http/token.hpp"
#include "support/db_probe.hpp"
#include "support/server_harness.hpp"
#include "web/assets.hpp"

namespace {

using namespace std::chrono_literals;
using tvtest::DbProbe;
using tvtest::Env;
using tvtest::HttpResponse;
using tvtest::ServerProcess;
using tvtest::TempDir;

// Each stderr line must open with a date and time in this form, followed by one blank.
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
constexpr const char* kJsonType = "application/json; charset=utf-8";
// The answer given when a new password is long enough but misses one of the required character
// kinds.
constexpr const char* kRuleMessage =
    "password must be at least 8 characters and contain uppercase, lowercase, and a number";

// The message part of a log line, or nullopt when the line lacks the prefix.
std::optional<std::string> LogMessage(const std::string& line) {
  std::smatch m;
  // Because the pattern is anchored with ^, regex_search only matches the prefix at the start of
  // the line. The message is whatever follows the matched length.
  if (!std::regex_search(line, m, kLogPrefix)) return std::nullopt;
  return line.substr(static_cast<size_t>(m.length(0)));
}

// Needs an exact match of the whole message. A line without the prefix yields nullopt, which never
// equals a string.
bool HasLogLine(const std::string& stderrText, const std::string& message) {
  for (const auto& line : tvtest::SplitLines(stderrText))
    if (LogMessage(line) == message) return true;
  return false;
}

// rfind with position 0 only looks at the start, so this is a prefix test on the message.
bool HasLogLineStarting(const std::string& stderrText, const std::string& start) {
  for (const auto& line : tvtest::SplitLines(stderrText)) {
    auto msg = LogMessage(line);
    if (msg && msg->rfind(start, 0) == 0) return true;
  }
  return false;
}

std::string DbPath(const std::string& dataDir) { return dataDir + "/torvane.db"; }

// Sorted by name, because Tables orders its query by name.
const std::vector<std::string> kTables = {
    "alert_rules", "alerts",        "firewall_blocked_ips", "firewall_rules",
    "firewall_suspicious", "log_sources", "logs",           "metrics_snapshots",
    "notification_channels", "saved_searches", "settings",  "users"};
const std::vector<std::string> kIndexes = {
    "idx_alerts_created_at", "idx_alerts_status",   "idx_logs_parsed_ip", "idx_logs_parsed_user",
    "idx_logs_severity",     "idx_logs_severity_timestamp", "idx_logs_source_id",
    "idx_logs_source_timestamp", "idx_logs_timestamp",      "idx_metrics_recorded_at"};
// The probe joins columns with |, in id order. There are 16 rules: four metrics at three levels,
// and two metrics at two levels, all enabled.
const std::vector<std::string> kAlertRules = {
    "cpu|60.0|info|1",          "cpu|80.0|warning|1",       "cpu|95.0|critical|1",
    "ram|70.0|info|1",          "ram|85.0|warning|1",       "ram|95.0|critical|1",
    "disk|70.0|info|1",         "disk|80.0|warning|1",      "disk|90.0|critical|1",
    "load|2.0|info|1",          "load|4.0|warning|1",       "load|8.0|critical|1",
    "disk_io|26214400.0|warning|1", "disk_io|52428800.0|critical|1",
    "network|10485760.0|warning|1", "network|52428800.0|critical|1"};
// The eight keys a first start with an account writes, in key order to match Settings.
const std::vector<std::string> kSeededSettings = {
    "app_name|Torvane Monitor",       "app_version|1.0.0",
    "firewall_default_inbound|allow", "firewall_default_outbound|allow",
    "firewall_enabled|false",         "live_monitoring_enabled|true",
    "log_retention_days|7",           "theme|dark"};

// Names starting with sqlite_ are skipped so that SQLite's internal objects do not enter the
// comparison.
std::vector<std::string> Tables(DbProbe& db) {
  return db.Lines(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
}
std::vector<std::string> Indexes(DbProbe& db) {
  return db.Lines(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
}
std::vector<std::string> AlertRules(DbProbe& db) {
  return db.Lines("SELECT metric, threshold, level, enabled FROM alert_rules ORDER BY id");
}
std::vector<std::string> Channels(DbProbe& db) {
  // rowid order keeps insertion order, which is email, telegram, discord.
  return db.Lines("SELECT type, enabled, config FROM notification_channels ORDER BY rowid");
}
std::vector<std::string> Settings(DbProbe& db) {
  return db.Lines("SELECT key, value FROM settings ORDER BY key");
}

// ---------------------------------------------------------------------------
// Start-up, seeding, restart, shutdown
// ---------------------------------------------------------------------------

TEST(ServerLifecycle, FirstStartSeedsDatabaseAndRestartKeepsUserData) {
  TempDir root;
  // Two missing directory levels: the server has to create the whole chain itself.
  const std::string dataDir = root.Join("nested/data");  // parents missing too
  const std::string db = DbPath(dataDir);

  ServerProcess first({{"DATA_DIR", dataDir}});
  ASSERT_TRUE(first.Start());
  {
    HttpResponse r = first.Get("/api/health");
    EXPECT_EQ(r.status, 200) << r.raw;
  }
  // The database file and its journal files are private to the owner.
  ASSERT_TRUE(std::filesystem::is_directory(dataDir));
  // The main file must exist. The -wal and -shm files may be absent, but when present they must
  // carry the same mode.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(std::string("torvane.db") + suffix);
    struct stat st {};
    if (::stat((db + suffix).c_str(), &st) != 0) {
      EXPECT_NE(std::string(suffix), "") << "database file missing";
      continue;
    }
    // The mask keeps only the permission bits. Only the owner may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Stop returns the exit status. A graceful SIGTERM must end in 0.
  EXPECT_EQ(first.Stop(SIGTERM), 0);

  const std::string log1 = first.Stderr();
  for (const auto& line : tvtest::SplitLines(log1))
    EXPECT_TRUE(LogMessage(line)) << "line without date and time: " << line;
  // The start line names the port the harness chose.
  EXPECT_TRUE(HasLogLine(log1, "Torvane Monitor starting on http://127.0.0.1:" +
                                   std::to_string(first.port())))
      << log1;
  EXPECT_TRUE(HasLogLine(log1, "shutting down...")) << log1;
  EXPECT_EQ(log1.find("Admin123!"), std::string::npos) << "initial password logged";
  // Start-up and shutdown leave the packet filter alone.
  EXPECT_EQ(first.CommandCalls("iptables"), std::vector<std::string>{});

  // The full user rows are kept so that the restart can be shown to leave the account untouched.
  std::vector<std::string> usersBefore;
  {
    DbProbe probe(db);
    EXPECT_EQ(Tables(probe), kTables);
    EXPECT_EQ(Indexes(probe), kIndexes);
    // The database runs in WAL mode, which is why the journal files above can exist.
    EXPECT_EQ(probe.Scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(AlertRules(probe), kAlertRules);
    EXPECT_EQ(Channels(probe),
              (std::vector<std::string>{"email|0|{}", "telegram|0|{}", "discord|0|{}"}));
    EXPECT_EQ(probe.Lines("SELECT id, port, protocol, direction, action, comment, enabled "
                          "FROM firewall_rules ORDER BY id"),
              (std::vector<std::string>{"1|22|tcp|inbound|allow|SSH|1",
                                        "2|80|tcp|inbound|allow|HTTP|1",
                                        "3|443|tcp|inbound|allow|HTTPS|1"}));
    EXPECT_EQ(Settings(probe), kSeededSettings);
    EXPECT_EQ(probe.Lines("SELECT id, username, must_change_password FROM users"),
              (std::vector<std::string>{"1|admin|1"}));
    const std::string hash = probe.Scalar("SELECT password_hash FROM users");
    EXPECT_EQ(hash.size(), 60u) << hash;
    // A bcrypt hash at cost 10 is 60 characters: the $2x$10$ header followed by 53 characters of
    // salt and digest.
    EXPECT_TRUE(std::regex_match(hash, std::regex(R"(\$2[aby]\$10\$.{53})"))) << hash;
    // created_at is stored with a blank between date and time. /api/me later renders it with T and
    // Z.
    EXPECT_TRUE(std::regex_match(probe.Scalar("SELECT created_at FROM users"),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
    // Tables that only users fill (the background engines fill the others).
    for (const char* empty : {"saved_searches", "firewall_blocked_ips"})
      EXPECT_EQ(probe.Count(empty), 0) << empty;
    usersBefore = probe.Lines("SELECT * FROM users");
  }

  // Changes made while the server is down, as a user or an operator would.
  {
    // Writable edits while no server runs. They show which rows a start puts back and which it
    // leaves alone.
    DbProbe probe(db, /*writable=*/true);
    probe.Exec(
        "UPDATE settings SET value = 'light' WHERE key = 'theme';"
        "DELETE FROM settings WHERE key IN ('app_name', 'log_retention_days', 'firewall_enabled');"
        "INSERT INTO settings (key, value) VALUES ('custom_key', 'kept');"
        "DELETE FROM firewall_rules;"
        "DELETE FROM alert_rules;"
        "UPDATE notification_channels SET enabled = 1, config = '{\"x\":1}' WHERE type = 'email';");
  }

  // The second start needs no initial password once an account exists.
  ServerProcess second({{"DATA_DIR", dataDir}, {"ADMIN_PASSWORD", std::nullopt}});
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.Get("/api/health").status, 200);
  EXPECT_EQ(second.Stop(SIGINT), 0);
  EXPECT_TRUE(HasLogLine(second.Stderr(), "shutting down...")) << second.Stderr();

  DbProbe probe(db);
  EXPECT_EQ(Tables(probe), kTables);
  EXPECT_EQ(Indexes(probe), kIndexes);
  EXPECT_EQ(probe.Lines("SELECT * FROM users"), usersBefore);
  // app_name stays away while an account exists; the per-start keys return;
  // values changed by users survive.
  EXPECT_EQ(Settings(probe),
            (std::vector<std::string>{"app_version|1.0.0", "custom_key|kept",
                                      "firewall_default_inbound|allow",
                                      "firewall_default_outbound|allow", "firewall_enabled|false",
                                      "live_monitoring_enabled|true", "log_retention_days|7",
                                      "theme|light"}));
  // The edited email channel keeps its values, and no duplicate channel rows appear.
  EXPECT_EQ(Channels(probe),
            (std::vector<std::string>{"email|1|{\"x\":1}", "telegram|0|{}", "discord|0|{}"}));
  // The emptied firewall table is seeded again. Ids are left out of the query because the new rows
  // need not reuse 1 to 3.
  EXPECT_EQ(probe.Lines("SELECT port, protocol, direction, action, comment, enabled "
                        "FROM firewall_rules ORDER BY id"),
            (std::vector<std::string>{"22|tcp|inbound|allow|SSH|1", "80|tcp|inbound|allow|HTTP|1",
                                      "443|tcp|inbound|allow|HTTPS|1"}));
  EXPECT_EQ(AlertRules(probe), kAlertRules);
}

// Both an unset and an empty ADMIN_PASSWORD must stop the first start with exit 1 and a database:
// line naming the variable. The start line is never reached. Both runs share one data directory,
// so the second run sees the schema the first one built.
TEST(ServerLifecycle, FirstStartWithoutAdminPasswordFailsThenSucceedsOnceSet) {
  TempDir root;
  const std::string dataDir = root.Join("data");
  for (std::optional<std::string> pw : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(pw ? "ADMIN_PASSWORD empty" : "ADMIN_PASSWORD unset");
    ServerProcess p({{"DATA_DIR", dataDir}, {"ADMIN_PASSWORD", pw}});
    ASSERT_TRUE(p.Spawn());
    auto st = p.WaitExit(10s);
    ASSERT_TRUE(st) << "still running; stderr:\n" << p.Stderr();
    EXPECT_EQ(*st, 1);
    const std::string err = p.Stderr();
    EXPECT_TRUE(HasLogLineStarting(err, "database: ")) << err;
    EXPECT_NE(err.find("ADMIN_PASSWORD"), std::string::npos) << err;
    EXPECT_FALSE(HasLogLineStarting(err, "Torvane Monitor starting")) << err;
  }
  {
    // The schema and the seeds that do not depend on an account are in place.
    DbProbe probe(DbPath(dataDir));
    EXPECT_EQ(Tables(probe), kTables);
    EXPECT_EQ(probe.Count("users"), 0);
    EXPECT_EQ(probe.Count("alert_rules"), 16);
    EXPECT_EQ(probe.Count("settings"), 5);
  }
  // The harness's default environment supplies the initial password, so this start creates the
  // account and writes the remaining settings and the three firewall rules.
  ServerProcess ok({{"DATA_DIR", dataDir}});
  ASSERT_TRUE(ok.Start());
  EXPECT_FALSE(ok.Login("admin", "Admin123!").empty());
  EXPECT_EQ(ok.Stop(), 0);
  DbProbe probe(DbPath(dataDir));
  EXPECT_EQ(probe.Count("users"), 1);
  EXPECT_EQ(Settings(probe), kSeededSettings);
  EXPECT_EQ(probe.Count("firewall_rules"), 3);
}

// A missing or empty JWT_SECRET ends the process with exactly one prefixed line naming the
// variable. The data directory is never created, which shows the check runs before any file work.
// Each iteration uses a fresh TempDir, so the existence check is not affected by the other run.
TEST(ServerLifecycle, MissingJwtSecretExitsBeforeCreatingAnything) {
  for (std::optional<std::string> secret :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(secret ? "JWT_SECRET empty" : "JWT_SECRET unset");
    TempDir root;
    const std::string dataDir = root.Join("data");
    ServerProcess p({{"DATA_DIR", dataDir}, {"JWT_SECRET", secret}});
    ASSERT_TRUE(p.Spawn());
    auto st = p.WaitExit(10s);
    ASSERT_TRUE(st) << "still running; stderr:\n" << p.Stderr();
    EXPECT_EQ(*st, 1);
    const auto lines = p.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << p.Stderr();
    EXPECT_TRUE(LogMessage(lines[0])) << lines[0];
    EXPECT_NE(lines[0].find("JWT_SECRET"), std::string::npos) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(dataDir));
  }
}

// The second instance logs its start line, then a server: line once listening fails, and exits 1
// without a shutdown line. The first instance keeps answering.
TEST(ServerLifecycle, SecondInstanceOnSamePortFailsAndFirstKeepsServing) {
  ServerProcess a;
  ASSERT_TRUE(a.Start());
  ServerProcess b({{"PORT", std::to_string(a.port())}});
  ASSERT_TRUE(b.Spawn());
  auto st = b.WaitExit(10s);
  ASSERT_TRUE(st) << "second instance still running; stderr:\n" << b.Stderr();
  EXPECT_EQ(*st, 1);
  const std::string err = b.Stderr();
  const std::string startLine =
      "Torvane Monitor starting on http://127.0.0.1:" + std::to_string(a.port());
  EXPECT_TRUE(HasLogLine(err, startLine)) << err;
  EXPECT_TRUE(HasLogLineStarting(err, "server: ")) << err;
  // find returns npos for a missing text. The order check only has meaning together with the two
  // presence checks above.
  EXPECT_LT(err.find(startLine), err.find("server: ")) << err;
  EXPECT_EQ(err.find("shutting down..."), std::string::npos) << err;

  HttpResponse r = a.Get("/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(a.Stop(SIGTERM), 0);
  EXPECT_TRUE(HasLogLine(a.Stderr(), "shutting down...")) << a.Stderr();
}

// A failing ASSERT here only leaves this helper. The caller's loop still runs the next port.
void ExpectListenFailure(const char* port) {
  SCOPED_TRACE(port);
  ServerProcess p({{"PORT", port}});
  ASSERT_TRUE(p.Spawn());
  auto st = p.WaitExit(5s);
  ASSERT_TRUE(st) << "still running; stderr:\n" << p.Stderr();
  EXPECT_EQ(*st, 1);
  const std::string err = p.Stderr();
  EXPECT_TRUE(HasLogLine(err, std::string("Torvane Monitor starting on http://127.0.0.1:") + port))
      << err;
  EXPECT_TRUE(HasLogLineStarting(err, "server: ")) << err;
}

// The listen address uses the PORT text unchecked, so a text that is not a
// port makes listening fail.
TEST(ServerLifecycle, PortThatIsNotANumberExitsWithServerLine) { ExpectListenFailure("abc"); }

// Known bug: a number above 65535 is cut to 16 bits by the resolver, so the
// server listens on another port (70000 -> 4464, 65536 -> a random port)
// instead of refusing the address.
TEST(ServerLifecycle, PortOutOfRangeExitsWithServerLine) {
  // Each port text runs through the same listen-failure expectations.
  for (const char* port : {"70000", "65536"}) ExpectListenFailure(port);
}

// ---------------------------------------------------------------------------
// Accounts and settings
// ---------------------------------------------------------------------------

nlohmann::json DecodePayload(const std::string& token) {
  // The payload is the middle of the three dot-separated segments of the token, decoded from
  // base64url. Parsing without exceptions turns bad text into a discarded value. A missing dot or
  // a failed decode gives null, and the caller's is_object check then fails.
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return nlohmann::json();
  auto text = auth::detail::Base64URLDecode(token.substr(a + 1, b - a - 1));
  return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

// Collects keys in the order the parsed object keeps them.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Accounts, SignInProfilePasswordChangeAndSettings) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  const int port = srv.port();
  const tvtest::Headers json = {{"Content-Type", "application/json"}};

  // -- sign-in refusals --
  struct LoginCase {
    const char* name;
    std::string body;
    int status;
    const char* error;
  };
  // An unknown user, a wrong password and a differently cased name all get the same 401 text, so
  // the answer never tells which part was wrong. Empty or missing fields, wrong types, non-JSON,
  // empty bodies and arrays all get 400.
  const LoginCase loginCases[] = {
      {"unknown user", R"({"username":"root","password":"Admin123!"})", 401,
       "invalid username or password"},
      {"wrong password", R"({"username":"admin","password":"Admin123?"})", 401,
       "invalid username or password"},
      {"user name is case-sensitive", R"({"username":"Admin","password":"Admin123!"})", 401,
       "invalid username or password"},
      {"empty password", R"({"username":"admin","password":""})", 400, "invalid request body"},
      {"missing password", R"({"username":"admin"})", 400, "invalid request body"},
      {"empty user name", R"({"username":"","password":"Admin123!"})", 400,
       "invalid request body"},
      {"password of wrong type", R"({"username":"admin","password":123})", 400,
       "invalid request body"},
      {"not JSON", "username=admin&password=Admin123!", 400, "invalid request body"},
      {"empty body", "", 400, "invalid request body"},
      {"JSON array", "[]", 400, "invalid request body"},
  };
  for (const auto& c : loginCases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = tvtest::Request(port, "POST", "/api/login", c.body, json);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // The error body is compared byte for byte with a compact dump.
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump());
    EXPECT_EQ(r.Header("Content-Type"), kJsonType);
  }

  // -- sign-in with the seeded account --
  HttpResponse login = tvtest::RequestJson(port, "POST", "/api/login",
                                           {{"username", "admin"}, {"password", "Admin123!"}});
  ASSERT_EQ(login.status, 200) << login.raw;
  EXPECT_EQ(login.Header("Content-Type"), kJsonType);
  auto lj = nlohmann::ordered_json::parse(login.body);
  // token comes first, then the flag, which stays true until the first password change.
  EXPECT_EQ(Keys(lj), (std::vector<std::string>{"token", "must_change_password"}));
  EXPECT_EQ(lj["must_change_password"], true);
  const std::string token = lj["token"].get<std::string>();
  auto claims = DecodePayload(token);
  ASSERT_TRUE(claims.is_object()) << token;
  EXPECT_EQ(claims["user_id"], 1);
  EXPECT_EQ(claims["username"], "admin");
  EXPECT_EQ(claims["iss"], "torvane-monitor");
  // The token lives exactly 24 hours from issue.
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 24 * 3600);

  // -- profile --
  auto me = [&](const std::string& tok) { return srv.Get("/api/me", tvtest::Bearer(tok)); };
  HttpResponse r = me(token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), kJsonType);
  auto mj = nlohmann::ordered_json::parse(r.body);
  // Re-dumping the parsed body reproduces it only if the server wrote compact JSON.
  EXPECT_EQ(r.body, mj.dump()) << "not compact";
  EXPECT_EQ(Keys(mj), (std::vector<std::string>{"id", "username", "must_change_password",
                                                "created_at", "settings"}));
  EXPECT_EQ(mj["id"], 1);
  EXPECT_EQ(mj["username"], "admin");
  EXPECT_EQ(mj["must_change_password"], true);
  EXPECT_TRUE(std::regex_match(mj["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
      << mj["created_at"];
  ASSERT_TRUE(mj["settings"].is_array());
  std::vector<std::string> meSettings;
  for (const auto& s : mj["settings"]) {
    EXPECT_EQ(Keys(s), (std::vector<std::string>{"key", "value"}));
    meSettings.push_back(s["key"].get<std::string>() + "|" + s["value"].get<std::string>());
  }
  // The profile embeds every setting as a key and value pair, in key order.
  EXPECT_EQ(meSettings, kSeededSettings);

  // A valid token for an account that does not exist.
  const std::string ghost = auth::GenerateToken(999, "ghost", "test-secret", std::chrono::hours(1));
  r = me(ghost);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"user not found"})");

  // -- settings --
  r = srv.Get("/api/settings", tvtest::Bearer(token));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("Content-Type"), kJsonType);
  // The settings route returns the same array the profile embeds.
  EXPECT_EQ(r.body, nlohmann::ordered_json(mj["settings"]).dump());

  struct SettingCase {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // Unknown keys are created and values are stored without checks. An empty value, a missing
  // value, a value of another type and an unreadable body all share one 400 answer.
  const SettingCase settingCases[] = {
      {"known key", "/api/settings/theme", R"({"value":"light"})", 200,
       R"({"key":"theme","value":"light"})"},
      {"new key", "/api/settings/my_key", R"({"value":"a b"})", 200,
       R"({"key":"my_key","value":"a b"})"},
      {"value stored unchecked", "/api/settings/log_retention_days", R"({"value":"soon"})", 200,
       R"({"key":"log_retention_days","value":"soon"})"},
      {"empty value", "/api/settings/theme", R"({"value":""})", 400,
       R"({"error":"value is required"})"},
      {"missing value", "/api/settings/theme", R"({"other":"x"})", 400,
       R"({"error":"value is required"})"},
      {"value of wrong type", "/api/settings/theme", R"({"value":1})", 400,
       R"({"error":"value is required"})"},
      {"not JSON", "/api/settings/theme", "value=light", 400, R"({"error":"value is required"})"},
      {"no body", "/api/settings/theme", "", 400, R"({"error":"value is required"})"},
  };
  for (const auto& c : settingCases) {
    SCOPED_TRACE(c.name);
    tvtest::Headers h = tvtest::Bearer(token);
    h.emplace_back("Content-Type", "application/json");
    r = tvtest::Request(port, "PUT", c.target, c.body, h);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, c.answer);
  }
  r = srv.Get("/api/settings", tvtest::Bearer(token));
  auto sj = r.Json();
  ASSERT_TRUE(sj.is_array()) << r.body;
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  for (const auto& s : sj) {
    keys.push_back(s["key"]);
    values[s["key"]] = s["value"];
  }
  // Keys stay sorted. There are 9: the eight seeded keys plus my_key.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 9u);
  EXPECT_EQ(values["theme"], "light");
  EXPECT_EQ(values["my_key"], "a b");
  EXPECT_EQ(values["log_retention_days"], "soon");

  // -- password change, in order: each success changes the current password --
  std::string current = "Admin123!";
  // bcrypt only takes 72 bytes, so 72 bytes succeed and 73 bytes give a hashing failure with 500.
  const std::string len72 = "Aa1" + std::string(69, 'x');
  const std::string len73 = "Aa1" + std::string(70, 'x');
  struct PwCase {
    const char* name;
    std::optional<std::string> currentOverride;  // instead of the current password
    std::string body;                            // when non-empty, sent as is
    std::string next;
    int status;
    std::string answer;
  };
  auto errorBody = [](const std::string& m) { return nlohmann::json({{"error", m}}).dump(); };
  // The cases run in order, and only successes change current. Length counts characters, not
  // bytes: nine bytes with seven code points is too short. Bodies lacking fields or not JSON get
  // the length message. Non-ASCII letters and digits meet the character rule, and a wrong current
  // password is refused with 401.
  const PwCase pwCases[] = {
      {"seven characters", {}, "", "Abcde12", 400,
       errorBody("new password must be at least 8 characters")},
      {"seven code points in nine bytes", {}, "", "Жbcde1٣", 400,
       errorBody("new password must be at least 8 characters")},
      {"missing fields", {}, R"({"new_password":"Abcdefg1"})", "", 400,
       errorBody("new password must be at least 8 characters")},
      {"not JSON", {}, "current_password=x", "", 400,
       errorBody("new password must be at least 8 characters")},
      {"eight lower-case letters", {}, "", "abcdefgh", 400, errorBody(kRuleMessage)},
      {"no digit", {}, "", "Abcdefgh", 400, errorBody(kRuleMessage)},
      {"wrong current password", std::string("Wrong123!"), "", "Newpass123", 401,
       errorBody("current password is incorrect")},
      {"73 bytes", {}, "", len73, 500, errorBody("failed to hash password")},
      {"72 bytes", {}, "", len72, 200, R"({"message":"password changed successfully"})"},
      {"letters and digit outside ASCII", {}, "", "Жabcdefg٣", 200,
       R"({"message":"password changed successfully"})"},
  };
  for (const auto& c : pwCases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    // A body given in the case is sent as is. Otherwise one is built with the current password, or
    // with the case's override.
    if (body.empty())
      body = nlohmann::json({{"current_password", c.currentOverride.value_or(current)},
                             {"new_password", c.next}})
                 .dump();
    tvtest::Headers h = tvtest::Bearer(token);
    h.emplace_back("Content-Type", "application/json");
    r = tvtest::Request(port, "POST", "/api/change-password", body, h);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.Header("Content-Type"), kJsonType);
    if (r.status == 200) current = c.next;
  }
  ASSERT_EQ(current, "Жabcdefg٣");

  // The old token stays valid; the flag is now clear everywhere.
  r = me(token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Json()["must_change_password"], false);
  r = tvtest::RequestJson(port, "POST", "/api/login",
                          {{"username", "admin"}, {"password", "Admin123!"}});
  EXPECT_EQ(r.status, 401) << r.raw;
  r = tvtest::RequestJson(port, "POST", "/api/login", {{"username", "admin"}, {"password", current}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Json()["must_change_password"], false);

  // Rows damaged or removed behind the server's back.
  DbProbe probe(DbPath(srv.DataDir()), /*writable=*/true);
  // With no settings rows the routes answer with empty arrays rather than errors.
  probe.Exec("DELETE FROM settings");
  r = srv.Get("/api/settings", tvtest::Bearer(token));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  r = me(token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["settings"], nlohmann::json::array());

  // An unreadable created_at makes the account behave as missing: login gets the generic 401 and
  // the profile gets 404.
  probe.Exec("UPDATE users SET created_at = 'some day'");
  r = tvtest::RequestJson(port, "POST", "/api/login", {{"username", "admin"}, {"password", current}});
  EXPECT_EQ(r.status, 401) << r.raw;
  EXPECT_EQ(r.Error(), "invalid username or password");
  r = me(token);
  EXPECT_EQ(r.status, 404) << r.raw;
  EXPECT_EQ(r.Error(), "user not found");

  // With the timestamp restored and an invalid hash, login still gets the generic 401 instead of a
  // server error.
  probe.Exec("UPDATE users SET created_at = CURRENT_TIMESTAMP, password_hash = 'not a hash'");
  r = tvtest::RequestJson(port, "POST", "/api/login", {{"username", "admin"}, {"password", current}});
  EXPECT_EQ(r.status, 401) << r.raw;
  EXPECT_EQ(r.Error(), "invalid username or password");
  EXPECT_EQ(srv.Stop(), 0);
}

// ---------------------------------------------------------------------------
// Front door: CORS, token check, routing, console files, hostile input
// ---------------------------------------------------------------------------

void ExpectCors(const HttpResponse& r) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Origin, Content-Type, Authorization");
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds claims like the server's own for user 1, with the given expiry and the current time as
// iat. SignRaw then signs them under any header and algorithm.
std::string ClaimsJson(int64_t exp) {
  return R"({"user_id":1,"username":"admin","iss":"torvane-monitor","exp":)" +
         std::to_string(exp) + R"(,"iat":)" + std::to_string(Now()) + "}";
}

TEST(FrontDoor, CorsTokensRoutingConsoleFilesAndHostileInput) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start());
  const int port = srv.port();

  // -- health --
  HttpResponse r = srv.Get("/api/health");
  EXPECT_EQ(r.status, 200);
  // The health route needs no token and still carries the CORS headers.
  EXPECT_EQ(r.body, R"({"status":"ok","service":"torvane-monitor"})");
  EXPECT_EQ(r.Header("Content-Type"), kJsonType);
  ExpectCors(r);

  // -- preflight --
  for (const char* target : {"/api/alerts", "/api/me", "/anything"}) {
    SCOPED_TRACE(target);
    r = tvtest::Request(port, "OPTIONS", target);
    EXPECT_EQ(r.status, 204) << r.raw;
    EXPECT_EQ(r.body, "");
    ExpectCors(r);
  }

  // -- bearer-token check --
  const std::string token = srv.Login();
  ASSERT_FALSE(token.empty());
  const std::string secret = "test-secret";
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  struct AuthCase {
    const char* name;
    std::optional<std::string> header;  // Authorization value; nullopt: no header
    int status;
    const char* error;  // nullptr for success
  };
  // HS384 with the right secret is accepted. The scheme must be exactly Bearer followed by one
  // blank. A second blank passes the scheme check but leaves a token that fails. The none
  // algorithm, an RS256 header over an HMAC signature, another secret and an expired token are all
  // refused.
  const AuthCase authCases[] = {
      {"valid token", "Bearer " + token, 200, nullptr},
      {"HS384 with the right secret",
       "Bearer " + auth::detail::SignRaw(R"({"alg":"HS384","typ":"JWT"})", ClaimsJson(Now() + 3600),
                                         "HS384", secret),
       200, nullptr},
      {"no header", std::nullopt, 401, "missing or invalid authorization header"},
      {"lower-case scheme", "bearer " + token, 401, "missing or invalid authorization header"},
      {"other scheme", "Basic YWRtaW46eA==", 401, "missing or invalid authorization header"},
      {"scheme without blank", "Bearer" + token, 401, "missing or invalid authorization header"},
      {"two blanks", "Bearer  " + token, 401, "invalid or expired token"},
      {"not a token", "Bearer x", 401, "invalid or expired token"},
      {"truncated token", "Bearer " + token.substr(0, token.size() - 5), 401,
       "invalid or expired token"},
      {"other secret",
       "Bearer " + auth::GenerateToken(1, "admin", "other-secret", std::chrono::hours(1)), 401,
       "invalid or expired token"},
      {"alg none",
       "Bearer " + auth::detail::SignRaw(R"({"alg":"none","typ":"JWT"})", ClaimsJson(Now() + 3600),
                                         "none", secret),
       401, "invalid or expired token"},
      {"RS256 header over an HMAC signature",
       "Bearer " + auth::detail::SignRaw(R"({"alg":"RS256","typ":"JWT"})", ClaimsJson(Now() + 3600),
                                         "HS256", secret),
       401, "invalid or expired token"},
      {"expired", "Bearer " + auth::detail::SignRaw(hs256, ClaimsJson(Now() - 60), "HS256", secret),
       401, "invalid or expired token"},
  };
  for (const auto& c : authCases) {
    SCOPED_TRACE(c.name);
    tvtest::Headers h;
    if (c.header) h.emplace_back("Authorization", *c.header);
    r = srv.Get("/api/me", h);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.error) {
      EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump());
    }
  }
  // "Bearer " with nothing behind it: the HTTP layer drops the trailing blank
  // of a header value, so the scheme check refuses it. The empty token
  // itself is covered by the middleware's unit test.
  r = srv.Get("/api/me", {{"Authorization", "Bearer "}});
  EXPECT_EQ(r.status, 401) << r.raw;
  EXPECT_TRUE(r.Error() == "missing or invalid authorization header" ||
              r.Error() == "invalid or expired token")
      << r.body;

  // -- routing --
  struct RouteCase {
    const char* method;
    const char* target;
    int status;
    std::string location;  // for redirects
  };
  // Unknown paths and methods under /api give a JSON 404, never 405. /API is not under /api
  // because matching is case-sensitive, so it gets the console page. A trailing slash redirects:
  // 301 for GET, and 307 for POST, which keeps the method and body.
  const RouteCase routeCases[] = {
      {"GET", "/api/nope", 404, ""},
      {"PATCH", "/api/settings", 404, ""},
      {"DELETE", "/api/settings", 404, ""},
      {"GET", "/api/settings/theme", 404, ""},
      {"PUT", "/api/settings/", 404, ""},
      {"GET", "/api", 404, ""},
      {"GET", "/apix", 404, ""},
      {"GET", "/API/health", 200, ""},  // not under /api: the console's entry page
      {"HEAD", "/api/health", 404, ""},
      {"GET", "/api/settings/", 301, "/api/settings"},
      {"GET", "/api/health/", 301, "/api/health"},
      {"POST", "/api/login/", 307, "/api/login"},
      {"POST", "/api/change-password/", 307, "/api/change-password"},
  };
  for (const auto& c : routeCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    r = tvtest::Request(port, c.method, c.target, {}, tvtest::Bearer(token));
    EXPECT_EQ(r.status, c.status) << r.raw;
    // The body of a HEAD answer is not checked.
    if (c.status == 404 && std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, R"({"error":"not found"})");
      EXPECT_EQ(r.Header("Content-Type"), kJsonType);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.Header("Location"), c.location);
      // Redirects are answered before the middleware runs.
      EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
    }
  }

  // -- console files --
  const auto index = web::Find("index.html");
  const auto icon = web::Find("favicon.svg");
  ASSERT_TRUE(index && icon);
  // Every non-API path without a matching embedded file, including a missing file name or one with
  // a query string, is answered with the embedded entry page.
  for (const char* target : {"/", "/dashboard/alerts", "/missing.png", "/API/health",
                             "/assets/none.js", "/settings?tab=1"}) {
    SCOPED_TRACE(target);
    r = srv.Get(target);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, *index);
  }
  r = srv.Get("/favicon.svg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.body, *icon);
  r = srv.Get("/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");

  // Each traversal attempt may be refused with 400 or 404, or answered with the entry page. The
  // response must never carry password-file contents.
  for (const char* target :
       {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/assets/..%2f..%2fetc%2fpasswd",
        "//etc/passwd", "/./etc/passwd", "/favicon.svg/../../../../etc/passwd",
        "/..%5c..%5cetc%5cpasswd", "/%2fetc%2fpasswd", "/assets/../../../../../etc/passwd.js",
        "/%2e%2e%2f%2e%2e%2fetc%2fpasswd"}) {
    SCOPED_TRACE(target);
    r = srv.Get(target);
    EXPECT_TRUE(r.status == 200 || r.status == 400 || r.status == 404) << r.raw;
    if (r.status == 200) {
      EXPECT_EQ(r.body, *index);
    }
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }

  // -- hostile input; the server must keep answering after each --
  auto alive = [&] {
    HttpResponse h = srv.Get("/api/health");
    return h.status == 200 && h.body == R"({"status":"ok","service":"torvane-monitor"})";
  };
  {
    SCOPED_TRACE("2 MiB body");
    // 2 << 20 bytes is 2 MiB, which must be refused with 413.
    const std::string big(2 << 20, 'a');
    r = tvtest::Request(port, "POST", "/api/login", big, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 413) << r.statusLine;
    EXPECT_TRUE(alive());
  }
  {
    SCOPED_TRACE("2000 header lines");
    tvtest::Headers many;
    for (int i = 0; i < 2000; ++i) many.emplace_back("X-Filler-" + std::to_string(i), "value");
    r = srv.Get("/api/health", many);
    EXPECT_TRUE(r.status == 431 || r.status == 400) << r.statusLine;
    EXPECT_TRUE(alive());
  }
  {
    SCOPED_TRACE("invalid UTF-8 inside JSON strings");
    // Invalid UTF-8 inside JSON strings is treated like any other bad body and gets the route's
    // usual 400 text.
    r = tvtest::Request(port, "POST", "/api/login",
                        "{\"username\":\"adm\xff\",\"password\":\"Admin123!\"}",
                        {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body, R"({"error":"invalid request body"})");
    tvtest::Headers h = tvtest::Bearer(token);
    h.emplace_back("Content-Type", "application/json");
    r = tvtest::Request(port, "PUT", "/api/settings/theme", "{\"value\":\"\xc3\x28\"}", h);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body, R"({"error":"value is required"})");
    EXPECT_TRUE(alive());
  }
  {
    SCOPED_TRACE("invalid UTF-8 in a path parameter is echoed as valid JSON");
    tvtest::Headers h = tvtest::Bearer(token);
    h.emplace_back("Content-Type", "application/json");
    // %FF decodes to a byte that is not UTF-8. The echoed key must still leave the answer
    // parseable.
    r = tvtest::Request(port, "PUT", "/api/settings/k%FF", R"({"value":"v"})", h);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_FALSE(r.Json().is_discarded()) << r.body;
    EXPECT_TRUE(alive());
  }
  {
    SCOPED_TRACE("deeply nested JSON");
    // 400000 levels of nesting must be refused with 400, both as the whole body and inside a
    // field.
    const std::string deep = std::string(400000, '[') + std::string(400000, ']');
    r = tvtest::Request(port, "POST", "/api/login", deep, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << r.statusLine;
    r = tvtest::Request(port, "POST", "/api/login",
                        R"({"password":"x","username":)" + deep + "}",
                        {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << r.statusLine;
    EXPECT_TRUE(alive());
  }
  {
    SCOPED_TRACE("pipelined requests on one connection");
    // Three requests sent on one connection must be answered in order: 200, then 204, then 200 for
    // /nowhere, which gets the entry page. The third search starts after the first match so it
    // finds the second 200.
    r = tvtest::RawExchange(port,
                            "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
                            "OPTIONS /api/me HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    const size_t first = r.raw.find("HTTP/1.1 200 ");
    const size_t second = r.raw.find("HTTP/1.1 204 ");
    const size_t third = r.raw.find("HTTP/1.1 200 ", first + 1);
    EXPECT_TRUE(first < second && second < third && third != std::string::npos) << r.raw;
  }
  // Each malformed byte sequence is sent and the writing side closed. It must not get a 200 within
  // 3 seconds, and the server must keep serving afterwards.
  for (const std::string& bytes :
       {std::string("\x00\x01GARBAGE\r\n\r\n", 13), std::string("GET\r\n\r\n"),
std::string("\r\n\r\n\r\n"),
        std::string("POST /api/login HTTP/1.1\r\nContent-Length: -5\r\n\r\n"),
        std::string("POST /api/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    r = tvtest::RawExchange(port, bytes, /*halfClose=*/true, {.timeout = 3s});
    EXPECT_NE(r.status, 200) << r.raw;
    EXPECT_TRUE(alive());
  }
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(FrontDoor, RateLimitCountsRequestsButNotPreflight) {
  // Five counted requests per minute, so the sixth counted request is refused.
  ServerProcess srv({{"RATE_LIMIT_PER_MIN", "5"}});
  ASSERT_TRUE(srv.Start());
  const int port = srv.port();
  // The readiness probe of the harness only connects; it sends no request.
  for (int i = 0; i < 10; ++i) {
    HttpResponse r = tvtest::Request(port, "OPTIONS", "/api/alerts");
    ASSERT_EQ(r.status, 204) << "preflight " << i;
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    // Console files count like API requests.
    HttpResponse r = srv.Get(i % 2 ? "/" : "/api/health");
    EXPECT_EQ(r.status, 200) << r.raw;
  }
  for (const char* target : {"/api/health", "/", "/api/me"}) {
    SCOPED_TRACE(target);
    HttpResponse r = srv.Get(target);
    // Refusals carry a JSON body and CORS headers, whatever the path, including the console page.
    EXPECT_EQ(r.status, 429) << r.raw;
    EXPECT_EQ(r.body, R"({"error":"rate limit exceeded"})");
    EXPECT_EQ(r.Header("Content-Type"), kJsonType);
    ExpectCors(r);
  }
  // Preflight still passes after the limit is reached, because it is never counted.
  EXPECT_EQ(tvtest::Request(port, "OPTIONS", "/api/alerts").status, 204);
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
