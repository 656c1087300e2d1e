// Black-box checks of the log routes and the live log stream against the
// real executable, with a stand-in journalctl first on its PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/token.hpp"
#include "support/server_harness.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OJson = nlohmann::ordered_json;
using tvtest::Bearer;
using tvtest::HttpResponse;
using tvtest::ServerProcess;
using tvtest::WsClient;

// The stubbed journalctl prints this line; the tests find it again by searching for "from the
// journal".
constexpr const char* kJournalLine = "2025-01-15 10:30:45 host1 kernel: from the journal";

// With exceptions turned off, text that is not JSON yields a discarded value instead of throwing,
// so a bad body fails the checks rather than aborting the test.
OJson Parse(const std::string& text) { return OJson::parse(text, nullptr, false); }

// Append mode creates the file when it is missing, so appending "" only makes sure the file
// exists.
void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

// ordered_json keeps keys in the order the server sent them, so comparing this list checks the
// field order of a response.
std::vector<std::string> Keys(const OJson& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A single server process is shared by every test in the suite, so sources, stored lines, saved
// searches and retention carry over from one test to the next. Each test must therefore leave the
// server running and in a usable state. The members are static pointers because the suite's setup
// and teardown are static.
class LogRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    // The stub prints the "-- No entries --" marker before the real line;
    // JournalLinesAreStoredOnce checks that the marker is not stored.
    server_->StubCommand("journalctl", std::string("echo '-- No entries --'\necho '") +
                                           kJournalLine + "'");
    auto r = server_->Start();
    // After a failed start the message is kept, and every test's SetUp fails with it instead of
    // touching a server that is not running.
    if (!r) {
      startError_ = new std::string(r.message());
      return;
    }
    // The token is made locally rather than through login; StreamAuthentication shows that a token
    // signed with another secret is refused.
    token_ = new std::string(auth::GenerateToken(1, "admin", "test-secret", 24h));
  }
  static void TearDownTestSuite() {
    // Stop is skipped after a failed start, since there is then no process to stop.
    if (server_ && !startError_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Stderr();
    }
    delete server_;
    delete token_;
    delete startError_;
    // The pointers are reset so that a repeated run of the suite in the same binary starts again
    // from null.
    server_ = nullptr;
    token_ = nullptr;
    startError_ = nullptr;
  }
  void SetUp() override {
    // The message is streamed only when the assertion fails, which is exactly when startError_ is
    // set.
    ASSERT_EQ(startError_, nullptr) << *startError_;
    ASSERT_TRUE(server_->Running()) << server_->Stderr();
  }
  void TearDown() override {
    // Because the process is shared, a test that leaves the server stopped is reported here.
    EXPECT_TRUE(server_->Running()) << server_->Stderr();
  }

  static int port() { return server_->port(); }
  // Every call carries the bearer token, and Content-Type is added only when there is a body.
  static HttpResponse Call(std::string_view method, std::string_view target,
                           std::string_view body = {}) {
    auto h = Bearer(*token_);
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return tvtest::Request(port(), method, target, body, h);
  }
  static OJson Sources() {
    auto r = Call("GET", "/api/log-sources");
    // EXPECT rather than ASSERT lets the helper still return whatever parsed, possibly a discarded
    // value, to its caller.
    EXPECT_EQ(r.status, 200) << r.raw;
    return Parse(r.body);
  }
  // A new custom source on a file of its own; waits until the engine has
  // taken its first position, so that lines appended afterwards are read.
  static std::pair<int64_t, std::string> NewSource(const std::string& name) {
    // The file is created before the POST because the route refuses a path that does not exist, as
    // SourceRoutes shows.
    std::string path = server_->WorkDir() + "/" + name + ".log";
    Append(path, "");
    auto r = Call("POST", "/api/log-sources",
                  OJson{{"name", name}, {"path", path}}.dump());
    EXPECT_EQ(r.status, 201) << r.raw;
    // A missing id reads as 0, which matches no source, so the wait below then times out.
    int64_t id = Parse(r.body).value("id", int64_t{0});
    WaitFor([&] {
      for (const auto& s : Sources())
        if (s["id"] == id && s.contains("last_read_at")) return true;
      return false;
    });
    return {id, path};
  }
  static int64_t Total(const std::string& query) {
    auto r = Call("GET", "/api/logs?" + query);
    EXPECT_EQ(r.status, 200) << r.raw;
    // A body that lacks "total" or is not JSON gives -1, which never equals a real count.
    return Parse(r.body).value("total", int64_t{-1});
  }
  template <typename F>
  static bool WaitFor(F f, std::chrono::milliseconds timeout = 15s) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "timed out";
    return false;
  }

  static ServerProcess* server_;
  static std::string* token_;
  static std::string* startError_;
};

// Static member definitions; all start as null until SetUpTestSuite runs.
ServerProcess* LogRoutes::server_ = nullptr;
std::string* LogRoutes::token_ = nullptr;
std::string* LogRoutes::startError_ = nullptr;

TEST_F(LogRoutes, TokenRequired) {
  // Without a token, every listed route must answer 401.
  for (const char* t : {"/api/log-sources", "/api/logs", "/api/logs/analytics",
                        "/api/logs/export", "/api/logs/saved-searches", "/api/logs/retention"})
    EXPECT_EQ(server_->Get(t).status, 401) << t;
}

// The journal must be listed exactly once, as auto-discovered and with its sentinel path, and each
// source must begin with "id". Running discovery again reports the current count and adds nothing.
TEST_F(LogRoutes, DiscoveryRegistersTheJournalOnce) {
  auto before = Sources();
  ASSERT_TRUE(before.is_array());
  int journals = 0;
  for (const auto& s : before) {
    EXPECT_EQ(Keys(s).front(), "id");
    if (s["type"] == "journalctl") {
      ++journals;
      EXPECT_EQ(s["path"], "__journalctl__");
      EXPECT_EQ(s["name"], "Journalctl (systemd)");
      EXPECT_EQ(s["auto_discovered"], true);
    }
  }
  EXPECT_EQ(journals, 1);
  auto r = Call("POST", "/api/log-sources/discover");
  EXPECT_EQ(r.status, 200);
  // The expected body is built with dump, so key order and number formatting match the server's.
  EXPECT_EQ(r.body, OJson({{"message", "discovery complete"}, {"sources", before.size()}}).dump());
  EXPECT_EQ(Sources().size(), before.size());
}

TEST_F(LogRoutes, JournalLinesAreStoredOnce) {
  // After the line is stored once, a further reading pass must not store it a second time.
  WaitFor([] { return Total("q=from%20the%20journal") == 1; });
  std::this_thread::sleep_for(2500ms);  // another pass
  EXPECT_EQ(Total("q=from%20the%20journal"), 1);
  // The stub's "No entries" marker must not be stored.
  EXPECT_EQ(Total("q=No%20entries"), 0);
  EXPECT_FALSE(server_->CommandCalls("journalctl").empty());
  // Only the first call's arguments are checked.
  EXPECT_EQ(server_->CommandCalls("journalctl")[0], "--no-pager -n 50 -o short-iso");
}

TEST_F(LogRoutes, SourceRoutes) {
  std::string dir = server_->WorkDir();
  Append(dir + "/plain.log", "");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // An empty object, text that is not JSON and an empty path all share one error. A directory, a
  // device file and a missing file fail the path checks in turn, and the journal's sentinel path
  // is treated as an ordinary missing file when given to a custom source.
  const Case cases[] = {
      {"{}", 400, "name and path are required"},
      {"not json", 400, "name and path are required"},
      {R"({"name":"x","path":""})", 400, "name and path are required"},
      {OJson{{"name", "x"}, {"path", dir}}.dump(), 400, "path is a directory"},
      {OJson{{"name", "x"}, {"path", "/dev/zero"}}.dump(), 400, "path is not a regular file"},
      {OJson{{"name", "x"}, {"path", dir + "/none.log"}}.dump(), 400,
       "path not accessible: stat " + dir + "/none.log: no such file or directory"},
      {OJson{{"name", "x"}, {"path", "__journalctl__"}}.dump(), 400,
       "path not accessible: stat __journalctl__: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/log-sources", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Error(), c.error) << c.body;
  }
  // A created custom source starts enabled, not auto-discovered, at position 0, with its fields in
  // the order listed.
  auto created = Call("POST", "/api/log-sources",
                      OJson{{"name", "Plain"}, {"path", dir + "/plain.log"}}.dump());
  ASSERT_EQ(created.status, 201) << created.raw;
  auto s = Parse(created.body);
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"id", "name", "type", "path", "enabled",
                                               "auto_discovered", "file_position", "created_at"}));
  EXPECT_EQ(s["type"], "custom");
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["auto_discovered"], false);
  EXPECT_EQ(s["file_position"], 0);
  // The same path under a different name is refused, so sources are unique by path.
  auto dup = Call("POST", "/api/log-sources",
                  OJson{{"name", "Again"}, {"path", dir + "/plain.log"}}.dump());
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.Error(), "log source already exists");

  std::string id = std::to_string(s["id"].get<int64_t>());
  struct Put {
    std::string target, body;
    int status;
    std::string text;
  };
  // enabled must be a JSON boolean: a missing field, null or a string all give one error. An
  // unknown id such as 99999 still answers 200.
  const Put puts[] = {
      {"/api/log-sources/abc", R"({"enabled":false})", 400, "invalid source id"},
      {"/api/log-sources/" + id, "{}", 400, "enabled field is required"},
      {"/api/log-sources/" + id, R"({"enabled":null})", 400, "enabled field is required"},
      {"/api/log-sources/" + id, R"({"enabled":"no"})", 400, "enabled field is required"},
      {"/api/log-sources/" + id, R"({"enabled":false})", 200, "source updated"},
      {"/api/log-sources/99999", R"({"enabled":true})", 200, "source updated"},
  };
  for (const auto& p : puts) {
    auto r = Call("PUT", p.target, p.body);
    EXPECT_EQ(r.status, p.status) << p.target << " " << p.body;
    auto j = Parse(r.body);
    // Successful answers carry "message" and failures carry "error".
    EXPECT_EQ(p.status == 200 ? j.value("message", "") : j.value("error", ""), p.text);
  }
  // The source disabled by the fifth update must still be listed as disabled.
  for (const auto& src : Sources())
    if (src["id"] == s["id"]) {
      EXPECT_EQ(src["enabled"], false);
    }

  // The auto-discovered journal cannot be deleted. Deleting a missing id returns 400 with the
  // database's own error text, while updating a missing source returns 200.
  int64_t journal = 0;
  for (const auto& src : Sources())
    if (src["type"] == "journalctl") journal = src["id"];
  auto del = Call("DELETE", "/api/log-sources/" + std::to_string(journal));
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.Error(), "cannot delete auto-discovered source; disable it instead");
  EXPECT_EQ(Call("DELETE", "/api/log-sources/x").Error(), "invalid source id");
  auto missing = Call("DELETE", "/api/log-sources/99999");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.Error(), "sql: no rows in result set");
  auto ok = Call("DELETE", "/api/log-sources/" + id);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"message":"source deleted"})");
}

TEST_F(LogRoutes, SearchExportAndStreamFilter) {
  auto [a, pathA] = NewSource("alpha");
  auto [b, pathB] = NewSource("beta");
  auto token = *token_;
  // There are three streams: one with no filter, one for alpha only, and one for source -1, which
  // matches nothing.
  auto all = WsClient::Connect(port(), "/api/logs/ws?token=" + token);
  auto onlyA = WsClient::Connect(port(), "/api/logs/ws?token=" + token + "&source_id=" + std::to_string(a));
  auto none = WsClient::Connect(port(), "/api/logs/ws?token=" + token + "&source_id=-1");
  ASSERT_TRUE(all && onlyA && none);

  const int kBurst = 3000;
  std::string burst;
  for (int i = 0; i < kBurst; ++i)
    burst += "10.0.0." + std::to_string(i % 7) + " - u" + std::to_string(i % 3) +
             R"( [15/Jan/2025:10:00:00 +0000] "GET /p/)" + std::to_string(i % 5) +
             R"( HTTP/1.1" )" + (i % 10 == 0 ? "500" : "200") + " 12 line " + std::to_string(i) + "\n";
  Append(pathA, burst);
  Append(pathB, "Jan 15 10:30:45 web01 sshd[9]: Failed password for root from 203.0.113.9 port 22 ssh2\n");

  // Alpha gets 30 s to store all 3,000 lines.
  ASSERT_TRUE(WaitFor([&] { return Total("source_id=" + std::to_string(a)) == kBurst; }, 30s));
  ASSERT_TRUE(WaitFor([&] { return Total("source_id=" + std::to_string(b)) == 1; }));

  // The stream delivers the whole burst, in order, to a reading client.
  std::vector<OJson> gotA;
  std::set<int64_t> sourcesSeen;
  size_t fromAll = 0;
  auto until = Clock::now() + 20s;
  // Both streams are read in turn with 20 ms waits, until alpha's stream has the whole burst and
  // the unfiltered one has seen beta and at least kBurst + 1 messages, or until 20 s pass.
  while ((gotA.size() < kBurst || !sourcesSeen.count(b) || fromAll < kBurst + 1) &&
         Clock::now() < until) {
    // Reading alpha's stream stops once it is full, so any extra message is still waiting for the
    // check below.
    if (gotA.size() < kBurst)
      if (auto m = onlyA.client->ReadText(20ms)) gotA.push_back(Parse(*m));
    if (auto m = all.client->ReadText(20ms)) {
      sourcesSeen.insert(Parse(*m)["source_id"].get<int64_t>());
      ++fromAll;
    }
  }
  ASSERT_EQ(gotA.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(gotA[i]["source_id"], a);
    // Each raw line ends with its index, so comparing the text after the last space with i checks
    // both order and that nothing was lost.
    ASSERT_EQ(gotA[i]["raw"].get<std::string>().substr(
                  gotA[i]["raw"].get<std::string>().rfind(' ') + 1),
              std::to_string(i));
  }
  // Custom sources are parsed in syslog form: address and status come from
  // the keyword pass, no user, no service.
  EXPECT_EQ(Keys(gotA[0]), (std::vector<std::string>{"id", "source_id", "source_name", "timestamp",
                                                    "severity", "message", "raw", "parsed_ip",
                                                    "parsed_status"}));
  EXPECT_EQ(gotA[0]["source_name"], "alpha");
  EXPECT_TRUE(sourcesSeen.count(a) && sourcesSeen.count(b));
  // Alpha's stream received nothing from beta, and the -1 stream received nothing at all.
  EXPECT_FALSE(onlyA.client->ReadText(300ms));  // nothing of beta
  EXPECT_FALSE(none.client->ReadText(100ms));

  std::string sa = std::to_string(a);
  // A flag that does not parse ends the filling: a plain search for x.
  EXPECT_EQ(Total("regex=yes&q=line%202999&source_id=" + sa), Total("q=line%202999"));
  auto bad = Call("GET", "/api/logs?regex=true&q=(x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error().rfind("invalid regex: ", 0), 0u) << bad.raw;
  auto page = Call("GET", "/api/logs?limit=1000&source_id=" + sa);
  // A limit of 1000 is capped at 500 rows.
  EXPECT_EQ(Parse(page.body)["logs"].size(), 500u);
  // The decoded regex is "line [0-9]*7$", which matches indexes ending in 7: 300 of 3,000, which
  // is kBurst / 10.
  EXPECT_EQ(Total("regex=1&q=line%20%5B0-9%5D*7%24&source_id=" + sa), kBurst / 10);
  EXPECT_EQ(Total("status_code=500&source_id=" + sa), kBurst / 10);
  EXPECT_EQ(Total("severity=info&source_id=" + sa), kBurst);
  // i%7 == 3 holds for 3, 10, …, 2998, which is 429 lines, and (3000 + 6) / 7 also gives 429.
  EXPECT_EQ(Total("ip=10.0.0.3&source_id=" + sa), (kBurst + 6) / 7);
  auto empty = Call("GET", "/api/logs?q=nothing-matches-this");
  // An empty result still has the full shape, with an empty array.
  EXPECT_EQ(empty.body, R"({"logs":[],"total":0})");

  // limit=5 has no effect on the CSV export: it returns the header plus all 3,000 rows.
  auto csv = Call("GET", "/api/logs/export?format=csv&limit=5&source_id=" + sa);
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=logs-export.csv");
  EXPECT_EQ(tvtest::SplitLines(csv.body).size(), static_cast<size_t>(kBurst + 1));
  EXPECT_EQ(tvtest::SplitLines(csv.body)[0], "id,timestamp,severity,source,ip,user,status,message");
  // Upper-case "CSV" is not recognised, so the export falls back to JSON, indented by two spaces
  // as the dump(2) comparison shows.
  auto json = Call("GET", "/api/logs/export?format=CSV&source_id=" + std::to_string(b));
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_EQ(json.Header("Content-Disposition"), "attachment; filename=logs-export.json");
  auto arr = Parse(json.body);
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(json.body, arr.dump(2));
  // Beta's syslog-style line yields an address, a hostname and a service.
  EXPECT_EQ(arr[0]["parsed_ip"], "203.0.113.9");
  EXPECT_EQ(arr[0]["hostname"], "web01");
  EXPECT_EQ(arr[0]["service"], "sshd");
  auto none2 = Call("GET", "/api/logs/export?q=nothing-matches-this");
  EXPECT_EQ(none2.body, "[]");
  // An invalid regex is refused on export as well.
  EXPECT_EQ(Call("GET", "/api/logs/export?regex=true&q=(").status, 400);

  auto an = Call("GET", "/api/logs/analytics");
  ASSERT_EQ(an.status, 200);
  auto aj = Parse(an.body);
  EXPECT_EQ(Keys(aj), (std::vector<std::string>{"top_ips", "top_errors", "top_urls",
                                                "failed_logins", "active_users", "error_trend",
                                                "total_logs", "severity_breakdown"}));
  // Beta's sshd failure line counts as at least one failed login.
  EXPECT_GE(aj["failed_logins"].get<int64_t>(), 1);
  ASSERT_FALSE(aj["top_urls"].empty());
  // Each of /p/0 to /p/4 appears 600 times, kBurst / 5, so the top entry has that count whichever
  // path comes first.
  EXPECT_EQ(aj["top_urls"][0]["count"], kBurst / 5);
  auto future = Parse(Call("GET", "/api/logs/analytics?from=2999-01-01").body);
  // A start date far in the future gives a total of zero, and the severity breakdown is still an
  // object.
  EXPECT_EQ(future["total_logs"], 0);
  EXPECT_TRUE(future["severity_breakdown"].is_object());

  // The custom source and its lines go together.
  EXPECT_EQ(Call("DELETE", "/api/log-sources/" + sa).status, 200);
  // After the delete, no stored line of alpha remains.
  EXPECT_EQ(Total("source_id=" + sa), 0);
}

TEST_F(LogRoutes, StreamAuthentication) {
  // The stream takes its token only from the query: a bearer header alone counts as "missing
  // token", a malformed token gives "invalid token", and another secret gives 401. An unparsable
  // source_id does not block the upgrade to 101.
  auto noToken = WsClient::Connect(port(), "/api/logs/ws");
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.Error(), "missing token");
  auto header = WsClient::Connect(port(), "/api/logs/ws", Bearer(*token_));
  EXPECT_EQ(header.status, 401);
  EXPECT_EQ(header.Error(), "missing token");
  auto bad = WsClient::Connect(port(), "/api/logs/ws?token=abc");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Error(), "invalid token");
  auto other = auth::GenerateToken(1, "admin", "another-secret", 1h);
  EXPECT_EQ(WsClient::Connect(port(), "/api/logs/ws?token=" + other).status, 401);
  auto ok = WsClient::Connect(port(), "/api/logs/ws?token=" + *token_ + "&source_id=abc");
  EXPECT_EQ(ok.status, 101);
}

TEST_F(LogRoutes, SavedSearches) {
  // The query must be a string; an object is refused with the same error as a missing query.
  EXPECT_EQ(Call("POST", "/api/logs/saved-searches", R"({"name":"x"})").Error(),
            "name and query are required");
  EXPECT_EQ(Call("POST", "/api/logs/saved-searches", R"({"name":"x","query":{"a":1}})").Error(),
            "name and query are required");
  auto one = Call("POST", "/api/logs/saved-searches", R"({"name":"one","query":"{\"q\":\"a\"}"})");
  ASSERT_EQ(one.status, 201) << one.raw;
  auto j = Parse(one.body);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "name", "query_json", "created_at"}));
  // The query string is stored as query_json exactly as given.
  EXPECT_EQ(j["query_json"], R"({"q":"a"})");
  auto two = Parse(Call("POST", "/api/logs/saved-searches", R"({"name":"two","query":"b"})").body);
  auto list = Parse(Call("GET", "/api/logs/saved-searches").body);
  // The list is newest first, so "two" leads; ASSERT_GE allows for searches left from earlier
  // runs.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], two["id"]);
  EXPECT_EQ(Call("DELETE", "/api/logs/saved-searches/abc").Error(), "invalid search id");
  auto del = Call("DELETE", "/api/logs/saved-searches/" + std::to_string(j["id"].get<int64_t>()));
  EXPECT_EQ(del.body, R"({"message":"search deleted"})");
  // Deleting a missing search still answers 200.
  EXPECT_EQ(Call("DELETE", "/api/logs/saved-searches/99999").status, 200);
}

TEST_F(LogRoutes, Retention) {
  // The default of 7 holds only because the test restores it at the end.
  EXPECT_EQ(Call("GET", "/api/logs/retention").body, R"({"retention_days":7})");
  // Zero, a negative number, a string, a missing field and text that is not JSON all give the same
  // error.
  for (const char* body : {R"({"retention_days":0})", R"({"retention_days":-2})",
                           R"({"retention_days":"30"})", "{}", "nope"}) {
    auto r = Call("PUT", "/api/logs/retention", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Error(), "retention_days must be at least 1") << body;
  }
  auto ok = Call("PUT", "/api/logs/retention", R"({"retention_days":30})");
  EXPECT_EQ(ok.body, R"({"message":"retention updated"})");
  EXPECT_EQ(Call("GET", "/api/logs/retention").body, R"({"retention_days":30})");
  // Restores the default so the first check holds on a later run against the same server.
  Call("PUT", "/api/logs/retention", R"({"retention_days":7})");
}

}  // namespace
