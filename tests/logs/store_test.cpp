// The log store: sources and discovery, search, analytics, export, saved
// searches and retention, against a seeded database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>

#include "logs/sources.hpp"
#include "logs/store.hpp"
#include "logs_fixture.hpp"
#include "support/scoped_env.hpp"

namespace {

using tvtest::LogsDB;
using tvtest::WriteFile;

// ---- sources and discovery ----

class Sources : public LogsDB {
 protected:
  // Builds a fake filesystem under root_ that logs::Discover scans. PATH is pointed at root_/bin
  // or root_/empty by each test, so the journal source can be switched on or off.
  void SetUp() override {
    LogsDB::SetUp();
    root_ = Path("root");
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/var/log/postgresql");
    // access.log is a directory, yet DiscoverOrderAndJournal still expects it as the Nginx source.
    // Discovery of this fixed path does not require a regular file.
    fs::create_directories(root_ + "/var/log/nginx/access.log");  // a directory
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/empty");
    // Every file is empty, so discovery goes by path alone. The expected list keeps the hidden
    // file under postgresql but not /var/log/.php-hidden.log.
    for (const char* f : {"/var/log/auth.log", "/var/log/secure", "/var/log/php8.log",
                          "/var/log/.php-hidden.log", "/var/log/postgresql/.hidden.log", "/var/log/postgresql/postgresql-15.log",
                          "/var/log/postgresql/other.log"})
      WriteFile(root_ + f, "");
    // A directory whose name fits the PHP log names; it must not appear among the discovered
    // sources.
    fs::create_directories(root_ + "/var/log/php-dir.log");  // a directory: not globbed
    // A shell script that only exits 0, made executable. Discover finds it through PATH and adds
    // the journal source.
    WriteFile(root_ + "/bin/journalctl", "#!/bin/sh\nexit 0\n");
    ::chmod((root_ + "/bin/journalctl").c_str(), 0755);
  }
  std::string root_;
};

// Checks the full order: fixed auth and nginx paths, then PHP, then PostgreSQL, with the journal
// last. postgresql-15.log comes before the other PostgreSQL files, unlike GlobPaths' sorted order.
// Each path appears only once.
TEST_F(Sources, DiscoverOrderAndJournal) {
  tvtest::ScopedEnv env{{"PATH", root_ + "/bin"}};
  auto found = logs::Discover(root_);
  std::vector<std::string> got;
  for (const auto& s : found) got.push_back(s.Name + "|" + s.Type + "|" + s.Path);
  const std::string l = root_ + "/var/log";
  std::vector<std::string> want = {
      "Auth Log|auth|" + l + "/auth.log",
      "Auth Log (secure)|auth|" + l + "/secure",
      "Nginx Access|nginx_access|" + l + "/nginx/access.log",
      "PHP Log: " + l + "/php8.log|php|" + l + "/php8.log",
      "PostgreSQL: " + l + "/postgresql/postgresql-15.log|postgresql|" + l +
          "/postgresql/postgresql-15.log",
      "PostgreSQL: " + l + "/postgresql/.hidden.log|postgresql|" + l + "/postgresql/.hidden.log",
      "PostgreSQL: " + l + "/postgresql/other.log|postgresql|" + l + "/postgresql/other.log",
      "Journalctl (systemd)|journalctl|__journalctl__",
  };
  EXPECT_EQ(got, want);

  // The inner ScopedEnv overrides PATH with a directory that has no journalctl. Exactly one
  // source, the last one, drops out.
  tvtest::ScopedEnv noJournal{{"PATH", root_ + "/empty"}};
  found = logs::Discover(root_);
  EXPECT_EQ(found.size(), want.size() - 1);
  EXPECT_NE(found.back().Type, "journalctl");
}

TEST_F(Sources, GlobPaths) {
  // The results are in byte order: '.' sorts below 'o' and 'p', so .hidden.log comes first. A
  // leading dot is still matched by '*'.
  auto got = logs::GlobPaths(root_ + "/var/log/postgresql/*.log");
  EXPECT_EQ(got, (std::vector<std::string>{root_ + "/var/log/postgresql/.hidden.log",
                                           root_ + "/var/log/postgresql/other.log",
                                           root_ + "/var/log/postgresql/postgresql-15.log"}));
  // A directory that does not exist yields an empty list rather than an error.
  EXPECT_TRUE(logs::GlobPaths(root_ + "/nothing/*.log").empty());
  // The pattern is 11 bytes long: "/var/log/" (9 bytes), an embedded NUL, then 'x'. It must give
  // an empty list.
  EXPECT_TRUE(logs::GlobPaths(std::string("/var/log/\0x", 11)).empty());
}

TEST_F(Sources, DiscoverAndRegisterKeepsExistingRows) {
  tvtest::ScopedEnv env{{"PATH", root_ + "/bin"}};
  // A user added this path first: it stays custom and deletable.
  auto custom = store_->CreateSource({}, "Mine", root_ + "/var/log/secure");
  // Both calls return 8, the number of sources found, not the number of new rows. That is why the
  // second call, which adds nothing, still returns 8.
  EXPECT_EQ(store_->DiscoverAndRegister({}, root_), 8);
  auto first = store_->ListSources({});
  // Eight rows: seven discovered paths plus the journal, with the custom /var/log/secure row
  // standing in for the discovered one rather than duplicating it.
  EXPECT_EQ(first.size(), 8u);
  // Disables the first source by name ("Auth Log") so the second discovery can show it leaves
  // Enabled as it was.
  store_->UpdateSource({}, first[0].ID, false);
  EXPECT_EQ(store_->DiscoverAndRegister({}, root_), 8);
  auto second = store_->ListSources({});
  ASSERT_EQ(second.size(), 8u);
  EXPECT_FALSE(second[0].Enabled);  // not switched back on
  auto mine = store_->GetSource({}, custom.ID);
  EXPECT_EQ(mine.Name, "Mine");
  EXPECT_EQ(mine.Type, "custom");
  EXPECT_FALSE(mine.AutoDiscovered);
  EXPECT_NO_THROW(store_->DeleteSource({}, custom.ID));
  // Ordered by name.
  EXPECT_TRUE(std::is_sorted(second.begin(), second.end(),
                             [](const auto& a, const auto& b) { return a.Name < b.Name; }));
  auto journal = std::find_if(second.begin(), second.end(),
                              [](const auto& s) { return s.Type == "journalctl"; });
  ASSERT_NE(journal, second.end());
  EXPECT_EQ(journal->Path, "__journalctl__");
  EXPECT_TRUE(journal->AutoDiscovered);
  // Auto-discovered sources refuse deletion with StoreError, while the custom row above deletes
  // without error.
  EXPECT_THROW(store_->DeleteSource({}, journal->ID), logs::StoreError);
}

TEST_F(Sources, CreateSourceRefusals) {
  struct Case {
    std::string path;
    std::string error;
  };
  ::mkfifo(Path("fifo").c_str(), 0600);
  WriteFile(Path("ok.log"), "");
  // Registers ok.log first so that the last case reaches the duplicate check, not the file checks.
  store_->CreateSource({}, "ok", Path("ok.log"));
  // Each refusal is compared by its exact message text. The missing-file message embeds the stat
  // error for the path.
  const Case cases[] = {
      {Path("missing.log"),
       "path not accessible: stat " + Path("missing.log") + ": no such file or directory"},
      {dir_, "path is a directory"},
      {Path("fifo"), "path is not a regular file"},
      {"/dev/zero", "path is not a regular file"},
      {Path("ok.log"), "log source already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      store_->CreateSource({}, "x", c.path);
      // ADD_FAILURE marks the case failed but lets the loop go on to the next path.
      ADD_FAILURE() << "accepted";
    } catch (const logs::StoreError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(Sources, CreateUpdateDelete) {
  WriteFile(Path("a.log"), "");
  // A fresh custom source starts enabled, at file position 0, with no last-read time.
  auto s = store_->CreateSource({}, "A", Path("a.log"));
  EXPECT_EQ(s.Name, "A");
  EXPECT_EQ(s.Type, "custom");
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.AutoDiscovered);
  EXPECT_EQ(s.FilePosition, 0);
  EXPECT_FALSE(s.LastReadAt);
  EXPECT_EQ(s.Path, Path("a.log"));

  store_->UpdateSource({}, s.ID, false);
  EXPECT_FALSE(store_->GetSource({}, s.ID).Enabled);
  EXPECT_EQ(store_->GetSource({}, s.ID).Type, "custom");
  // Updating an id with no row is silently accepted, unlike DeleteSource below.
  EXPECT_NO_THROW(store_->UpdateSource({}, 9999, true));

  // One log line under the source shows that DeleteSource also removes that source's log rows.
  Insert(s.ID, Entry("2025-01-01 00:00:00", "info", "x"));
  store_->DeleteSource({}, s.ID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 0);
  EXPECT_THROW(store_->GetSource({}, s.ID), logs::NoRows);
  // GetSource reports a missing row as logs::NoRows. DeleteSource of an already deleted id throws
  // a database::Error with this exact text.
  try {
    store_->DeleteSource({}, s.ID);
    ADD_FAILURE();
  } catch (const database::Error& e) {
    EXPECT_STREQ(e.what(), "sql: no rows in result set");
  }
}

// ---- search ----

class Search : public LogsDB {
 protected:
  void SetUp() override {
    LogsDB::SetUp();
    a_ = AddSource("Web", "nginx_access", "/a");
    b_ = AddSource("Auth", "auth", "/b");
    auto e1 = Entry("2025-01-10 08:00:00", "error", "GET /x failed",
                    R"(10.0.0.1 - - [x] "GET /x HTTP/1.1" 500 1)");
    e1.ParsedIP = "10.0.0.1";
    e1.ParsedStatus = 500;
    auto e2 = Entry("2025-01-10 12:30:00", "warning", "not found",
                    R"(10.0.0.10 - - [x] "GET /y HTTP/1.1" 404 1)");
    e2.ParsedIP = "10.0.0.10";
    e2.ParsedStatus = 404;
    auto e3 = Entry("2025-01-11 09:15:00", "info", "ok", R"(110.0.0.1 - - [x] "GET /x HTTP/1.1" 200 1)");
    e3.ParsedIP = "110.0.0.1";
    e3.ParsedStatus = 200;
    auto e4 = Entry("2025-01-11 23:59:59", "warning", "Failed password for root from 1.2.3.4");
    e4.ParsedIP = "1.2.3.4";
    e4.ParsedUser = "root";
    auto e5 = Entry("2025-01-12 00:00:01", "info", "Accepted publickey for deployX1");
    e5.ParsedUser = "deployX1";
    auto e6 = Entry("2025-01-12 10:00:00", "critical", "100% disk");
    for (auto* e : {&e1, &e2, &e3}) ids_.push_back(Insert(a_, *e));
    for (auto* e : {&e4, &e5, &e6}) ids_.push_back(Insert(b_, *e));
  }
  // Ids of the page, as line numbers 1..6.
  std::vector<int> Lines(const models::LogSearchQuery& q, int64_t max = 500,
                         int64_t* total = nullptr) {
    // Turns each returned ID into its 1-based position in ids_, so expectations read as line
    // numbers. An ID not in ids_ would map to 7.
    auto r = store_->SearchAdvanced({}, q, max);
    if (total) *total = r.Total;
    std::vector<int> out;
    for (const auto& e : r.Logs)
      out.push_back(static_cast<int>(std::find(ids_.begin(), ids_.end(), e.ID) - ids_.begin()) + 1);
    return out;
  }
  int64_t a_ = 0, b_ = 0;
  std::vector<int64_t> ids_;
};

TEST_F(Search, Filters) {
  struct Case {
    const char* name;
    models::LogSearchQuery q;
    std::vector<int> lines;
  };
  auto Q = [](auto f) {
    models::LogSearchQuery q;
    f(q);
    return q;
  };
  const Case cases[] = {
      {"none", {}, {6, 5, 4, 3, 2, 1}},
      {"q ignores case", Q([](auto& q) { q.Q = "failed"; }), {4, 1}},
      {"q percent is a wildcard", Q([](auto& q) { q.Q = "100%d"; }), {6}},
      {"q underscore is a wildcard", Q([](auto& q) { q.Q = "deployX_"; }), {5}},
      {"q in raw", Q([](auto& q) { q.Q = "/y HTTP"; }), {2}},
      {"ip substring", Q([](auto& q) { q.IP = "10.0.0.1"; }), {3, 2, 1}},
      {"username", Q([](auto& q) { q.Username = "ROO"; }), {4}},
      {"status", Q([](auto& q) { q.StatusCode = 404; }), {2}},
      {"status 0 ignored", Q([](auto& q) { q.StatusCode = 0; }), {6, 5, 4, 3, 2, 1}},
      {"severity", Q([](auto& q) { q.Severity = "warning"; }), {4, 2}},
      {"source id", Q([&](auto& q) { q.SourceID = a_; }), {3, 2, 1}},
      {"source type", Q([](auto& q) { q.SourceType = "auth"; }), {6, 5, 4}},
      {"from bare date", Q([](auto& q) { q.From = "2025-01-11"; }), {6, 5, 4, 3}},
      {"to bare date", Q([](auto& q) { q.To = "2025-01-11"; }), {2, 1}},
      {"from with T", Q([](auto& q) { q.From = "2025-01-11T00:00:00Z"; }), {6, 5}},
      {"to with T", Q([](auto& q) { q.To = "2025-01-11T00:00:00Z"; }), {4, 3, 2, 1}},
      {"time of day", Q([](auto& q) { q.TimeFrom = "08:00"; q.TimeTo = "10:00"; }), {6, 3, 1}},
      {"only time_from", Q([](auto& q) { q.TimeFrom = "08:00"; }), {6, 5, 4, 3, 2, 1}},
      {"window across midnight", Q([](auto& q) { q.TimeFrom = "23:00"; q.TimeTo = "01:00"; }), {}},
      {"unreadable time", Q([](auto& q) { q.TimeFrom = "xx"; q.TimeTo = "10:00"; }), {}},
      {"hostile from is a value", Q([](auto& q) { q.To = "x'); DROP TABLE logs; --"; }),
       {6, 5, 4, 3, 2, 1}},
      {"page", Q([](auto& q) { q.Limit = 2; q.Offset = 1; }), {5, 4}},
      {"negative offset", Q([](auto& q) { q.Limit = 1; q.Offset = -4; }), {6}},
      {"regex", Q([](auto& q) { q.Regex = true; q.Q = "F.iled|/y "; }), {4, 2}},
      {"regex empty q", Q([](auto& q) { q.Regex = true; }), {6, 5, 4, 3, 2, 1}},
      {"regex page", Q([](auto& q) { q.Regex = true; q.Q = "."; q.Offset = 4; q.Limit = 5; }),
       {2, 1}},
      {"regex offset beyond", Q([](auto& q) { q.Regex = true; q.Q = "."; q.Offset = 6; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t total = -1;
    EXPECT_EQ(Lines(c.q, 500, &total), c.lines);
    // Total counts every match, so it equals the page size only when no limit or offset was set.
    if (c.q.Limit == 0 && c.q.Offset == 0) {
      EXPECT_EQ(total, static_cast<int64_t>(c.lines.size()));
    }
  }
  // The hostile To value must have left the table and its six rows in place.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 6);
}

TEST_F(Search, TotalsLimitsAndEntries) {
  models::LogSearchQuery q;
  q.Limit = 2;
  int64_t total = 0;
  // The page holds two rows while Total still counts all six matches.
  EXPECT_EQ(Lines(q, 500, &total).size(), 2u);
  EXPECT_EQ(total, 6);
  q.Limit = 5;
  // The third argument caps Limit: 5 asked for, 3 returned.
  EXPECT_EQ(Lines(q, 3).size(), 3u);  // capped by the route's largest page
  q.Limit = -1;
  // A negative limit does not mean zero rows. Like Limit 0, it falls back to a default page, 50
  // rows as RegexLooksAtTheNewest5000 shows.
  EXPECT_EQ(Lines(q, 500).size(), 6u);

  auto r = store_->SearchAdvanced({}, models::LogSearchQuery{}, 500);
  const auto& e = r.Logs.back();  // line 1
  EXPECT_EQ(e.SourceName, "Web");
  EXPECT_EQ(e.SourceID, a_);
  EXPECT_EQ(util::FormatRFC3339(e.Timestamp), "2025-01-10T08:00:00Z");
  EXPECT_EQ(e.ParsedStatus, 500);
  EXPECT_EQ(e.ParsedIP, "10.0.0.1");
  EXPECT_FALSE(e.ParsedUser);
  EXPECT_EQ(e.Hostname, "");
}

TEST_F(Search, InvalidRegex) {
  models::LogSearchQuery q;
  q.Regex = true;
  q.Q = "(abc";
  try {
    store_->SearchAdvanced({}, q, 500);
    ADD_FAILURE();
  } catch (const logs::InvalidRegex& e) {
    // rfind with position 0 only tests for the "invalid regex: " prefix. The rest of the message
    // comes from the regex library.
    EXPECT_EQ(std::string(e.what()).rfind("invalid regex: ", 0), 0u) << e.what();
  }
}

TEST_F(Search, RegexLooksAtTheNewest5000) {
  std::vector<models::LogEntry> many;
  for (int i = 0; i < 5200; ++i)
    many.push_back(Entry("2025-02-01 00:00:00", "info", "bulk line " + std::to_string(i)));
  // 5200 matching lines are added on top of the six seeded ones.
  store_->InsertLogs(a_, many, std::nullopt);
  models::LogSearchQuery q;
  q.Regex = true;
  q.Q = "bulk";
  auto r = store_->SearchAdvanced({}, q, 500);
  // The regex search scans only the newest 5000 rows, so Total stops at 5000 rather than 5206. The
  // page holds the default 50.
  EXPECT_EQ(r.Total, 5000);
  EXPECT_EQ(r.Logs.size(), 50u);
}

TEST_F(Search, UnreadableRowsAreSkipped) {
  auto c = db_->SQL->Acquire();
  // A timestamp of 'garbage', written straight through SQL, cannot be read back as a time.
  c->Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES (?, 'garbage', 'info', 'm', 'r')", a_);
  auto r = store_->SearchAdvanced({}, models::LogSearchQuery{}, 500);
  // The count includes the bad row (7), but the page drops it (6) rather than failing the search.
  EXPECT_EQ(r.Total, 7);
  EXPECT_EQ(r.Logs.size(), 6u);
}

// ---- analytics ----

TEST_F(LogsDB, AnalyticsOnEmptyTable) {
  // With no rows, every list is an empty JSON array and severity_breakdown an empty object. The
  // key order is fixed by ToJson.
  auto a = store_->GetAnalytics({}, "", "");
  EXPECT_EQ(models::Dump(models::ToJson(a)),
            R"({"top_ips":[],"top_errors":[],"top_urls":[],"failed_logins":0,"active_users":[],)"
            R"("error_trend":[],"total_logs":0,"severity_breakdown":{}})");
}

TEST_F(Search, Analytics) {
  auto a = store_->GetAnalytics({}, "", "");
  EXPECT_EQ(a.TotalLogs, 6);
  EXPECT_EQ(a.FailedLogins, 1);
  EXPECT_EQ(a.SeverityBreakdown,
            (std::map<std::string, int64_t>{{"critical", 1}, {"error", 1}, {"info", 2}, {"warning", 2}}));
  // Four distinct IPs. Two users, root and deployX1. Four error labels, one for each error,
  // warning or critical line.
  EXPECT_EQ(a.TopIPs.size(), 4u);
  ASSERT_EQ(a.ActiveUsers.size(), 2u);
  EXPECT_EQ(a.TopErrors.size(), 4u);
  ASSERT_EQ(a.ErrorTrend.size(), 2u);
  // Only the error hour (01-10 08:00) and the critical hour (01-12 10:00) appear. The warning
  // lines at 12:30 and 23:59:59 leave no trend point.
  EXPECT_EQ(a.ErrorTrend[0].Hour, "2025-01-10 08:00");
  EXPECT_EQ(a.ErrorTrend[1].Hour, "2025-01-12 10:00");
  // Every request line counts: /x twice, /y once.
  ASSERT_EQ(a.TopURLs.size(), 2u);
  EXPECT_EQ(a.TopURLs[0].Label, "/x");
  EXPECT_EQ(a.TopURLs[0].Count, 2);
  EXPECT_EQ(a.TopURLs[1].Label, "/y");

  auto later = store_->GetAnalytics({}, "2025-01-11", "");
  EXPECT_EQ(later.TotalLogs, 4);
  EXPECT_EQ(later.TopURLs.size(), 1u);
  EXPECT_EQ(later.ErrorTrend.size(), 1u);
  // The quote in From is bound as text. "'" sorts below "2", so it excludes nothing. To
  // "2025-01-10 23" keeps 08:00 and 12:30 of that day: two rows.
  auto hostile = store_->GetAnalytics({}, "' OR 1=1 --", "2025-01-10 23");
  EXPECT_EQ(hostile.TotalLogs, 2);
}

TEST_F(Search, AnalyticsCutsLongLabels) {
  std::string path = "/" + std::string(100, 'p');
  std::string msg(130, 'm');
  for (int i = 0; i < 3; ++i) {
    // The three raw lines differ only in their "#i" tail, so the request path and the message
    // repeat exactly and collapse into one label each.
    Insert(a_, Entry("2025-01-13 00:00:0" + std::to_string(i), "error", msg,
                     "1.1.1.1 - - \"GET " + path + " HTTP/1.1\" 200 1 #" + std::to_string(i)));
  }
  auto a = store_->GetAnalytics({}, "", "");
  // The 101-character path is cut to its first 80 characters plus "...". The 130-character message
  // is cut to 120 plus "...".
  EXPECT_EQ(a.TopURLs[0].Label, path.substr(0, 80) + "...");
  EXPECT_EQ(a.TopURLs[0].Count, 3);
  EXPECT_EQ(a.TopErrors[0].Label, msg.substr(0, 120) + "...");
  EXPECT_EQ(a.TopErrors[0].Count, 3);
}

// Top paths over many distinct paths, equal counts, paths longer than the
// cut, lines the request filter keeps or drops, and a time bound: the answer
// equals a plain count of every path the request filter and the pattern give,
// ranked by count and then path.
TEST_F(LogsDB, TopURLsEqualAPlainCountOverManyPaths) {
  int64_t src = AddSource("Web", "nginx_access", "/w");
  const std::string longPath = "/" + std::string(120, 'q');
  std::vector<std::string> raws;
  for (int i = 0; i < 3000; ++i) {
    // Paths cycle through 1500 values, and later rules overwrite some: multiples of 7 become
    // /hot0..2, and multiples of 11 (273 of 3000 lines) become one of two long paths. Multiples of
    // 77 therefore end up long.
    std::string path = "/p" + std::to_string(i % 1500);  // 1500 paths, each twice
    if (i % 7 == 0) path = "/hot" + std::to_string(i % 3);
    if (i % 11 == 0) path = longPath + std::to_string(i % 2);
    // Every fifth line uses POST, which covers the POST branch of both the filter and the pattern.
    const char* method = i % 5 == 0 ? "POST" : "GET";
    raws.push_back("10.0.0." + std::to_string(i % 200) + " - - \"" + method + " " + path +
                   " HTTP/1.1\" 200 1");
  }
  // Lines on the edges of the request filter and of the pattern.
  raws.push_back(R"(1 "get /lower HTTP/1.1")");              // filter yes, pattern no
  raws.push_back(R"(1 "PUT /put HTTP/1.1" after a get here)");  // both yes: counts /put
  raws.push_back(R"(1 "PUT /put2 HTTP/1.1")");                // filter no
  raws.push_back("1 \"GET\t/tab HTTP/1.1\"");                 // filter no (tab)
  raws.push_back("1 \"GET\t/tab HTTP/1.1\" GET ");            // both yes: counts /tab
  // 22 bytes: the NUL sits after "/nul", so the stored text carries bytes past it.
  raws.push_back(std::string("1 \"GET /nul\0 HTTP/1.1\"", 22));  // text cut at NUL
  // DELETE passes the filter only through the lowercase "post " at the end. The Latin-1 reference
  // then captures the raw bytes \xff\xfe.
  raws.push_back("1 \"DELETE /\xff\xfe HTTP/1.1\" post ");     // bytes that are not UTF-8
  {
    std::vector<models::LogEntry> batch;
    for (size_t i = 0; i < raws.size(); ++i) {
      // Odd lines fall on 02-01 and even lines on 02-02, so the "2025-02-02" bound keeps about
      // half of them.
      auto e = Entry(i % 2 ? "2025-02-01 10:00:00" : "2025-02-02 10:00:00", "info", "m", raws[i]);
      batch.push_back(e);
    }
    store_->InsertLogs(src, batch, std::nullopt);
  }

  auto reference = [&](const std::string& from) {
    // Latin-1 makes each byte one character, so broken UTF-8 can neither stop a match nor shift
    // what is captured.
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    re2::RE2 re(R"("(?:GET|POST|PUT|DELETE|PATCH|HEAD|OPTIONS)\s+(\S+))", o);
    std::map<std::string, int64_t> counts;
    auto c = db_->SQL->Acquire();
    // Only lines passing the LIKE filter are read. LIKE folds ASCII case, so "get /lower" passes
    // here even though the pattern then rejects it.
    auto st = c->Prepare(
        "SELECT raw FROM logs WHERE timestamp >= ? AND (raw LIKE '%GET %' OR raw LIKE '%POST %')");
    st.Bind(from);
    std::string path;
    while (st.Step()) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 0));
      // The length comes from sqlite3_column_bytes, so bytes after an embedded NUL stay in the
      // text.
      re2::StringPiece raw(p, static_cast<size_t>(sqlite3_column_bytes(st.raw(), 0)));
      if (re2::RE2::PartialMatch(raw, re, &path)) ++counts[path];
    }
    std::vector<std::pair<std::string, int64_t>> all(counts.begin(), counts.end());
    // counts is already in path order. The stable sort by count alone keeps that order among ties,
    // giving the "then path" ranking.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    std::vector<std::pair<std::string, int64_t>> top;
    for (size_t i = 0; i < all.size() && i < 10; ++i) {
      std::string label = all[i].first;
      // Labels are cut only after ranking. The two long paths count apart, then both show as the
      // same 80-character label.
      if (label.size() > 80) label = label.substr(0, 80) + "...";
      top.emplace_back(label, all[i].second);
    }
    return top;
  };
  auto got = [](const models::LogAnalytics& a) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& b : a.TopURLs) out.emplace_back(b.Label, b.Count);
    return out;
  };
  auto all = store_->GetAnalytics({}, "", "");
  auto want = reference("");
  // Exactly ten rows means more than ten distinct paths existed, so the top-ten cut was exercised.
  ASSERT_EQ(want.size(), 10u);
  EXPECT_EQ(got(all), want);
  // The long paths rank first: 137 and 136 lines, more than any /hot or /p path gets.
  EXPECT_EQ(all.TopURLs[0].Label, longPath.substr(0, 80) + "...");
  auto later = store_->GetAnalytics({}, "2025-02-02", "");
  EXPECT_EQ(got(later), reference("2025-02-02"));
  EXPECT_NE(got(later), want);
}

// Failed logins and the request filter of top paths equal SQLite's LIKE over
// random texts: letters in every case, wildcard characters, NUL bytes,
// multi-byte and broken UTF-8, the Kelvin sign, and BLOB and integer values.
TEST_F(LogsDB, FailedLoginsAndRequestFilterEqualLike) {
  int64_t src = AddSource("Auth", "auth", "/a");
  const std::vector<std::string> pieces = {
      "Failed", "failed", "FAILED", "FaIlEd", " ", "  ", "password", "PASSWORD", "login",
      "Login",  "authentication", "AUTHENTICATION", "failure", "FAILURE", "get", "GET", "Get",
      "post", "POST", "\"", "/x", "%", "_", std::string(1, '\0'), "\xC3\xA9", "\xC3",
      "\xE2\x84\xAA", "\tx", "pass", "word", "faile", "d", "Failed password", "FAILED LOGIN",
      "Authentication Failure", "failed\tlogin", "Failed passwor", "\"GET ", "\"POST ", "get ",
      "\"GET\t", "/p1", "/p2", "/p3"};
  // A fixed seed makes the 4000 random texts the same on every run.
  std::mt19937 rng(4242);
  auto text = [&] {
    std::string t;
    // Zero to eight pieces, so empty message and raw values occur too.
    int n = static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    return t;
  };
  {
    auto c = db_->SQL->Acquire();
    c->Exec("BEGIN");
    // One transaction for all inserts. The "+00:00" suffix still sorts correctly against a bare
    // date bound.
    for (int i = 0; i < 4000; ++i)
      c->Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES (?, ?, "
              "'info', ?, ?)",
              src, i % 2 ? "2025-03-01 10:00:00+00:00" : "2025-03-02 10:00:00+00:00", text(),
              text());
    // BLOB copies of a failed-login message and a GET request line check that the store treats
    // them as LIKE does.
    c->Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES "
            "(?, '2025-03-02 10:00:00+00:00', 'info', CAST('Failed login' AS BLOB), "
            "CAST('\"GET /blob HTTP/1.1\"' AS BLOB))",
            src);
    // Integer message and raw values must be neither counted nor make the store fail.
    c->Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES "
            "(?, '2025-03-02 10:00:00+00:00', 'info', 12345, 67890)",
            src);
    c->Exec("COMMIT");
  }
  auto sqlCount = [&](const std::string& cond, const std::string& from) {
    auto c = db_->SQL->Acquire();
    auto st = c->Prepare("SELECT COUNT(*) FROM logs WHERE timestamp >= ? AND (" + cond + ")");
    st.Bind(from);
    st.Step();
    return st.Int64(0);
  };
  // The three phrases the store must count, matched with LIKE's ASCII case folding, so "FAILED
  // LOGIN" counts as well.
  const std::string failedCond =
      "message LIKE '%Failed password%' OR message LIKE '%Failed login%' OR message LIKE "
      "'%authentication failure%'";
  for (std::string from : {"", "2025-03-02"}) {
    auto a = store_->GetAnalytics({}, from, "");
    int64_t want = sqlCount(failedCond, from);
    // Guards against random data so sparse that matching zero would pass.
    EXPECT_GT(want, 20) << from;
    EXPECT_EQ(a.FailedLogins, want) << from;
    // Top paths: every path of the lines LIKE's filter keeps, ranked.
    std::map<std::string, int64_t> counts;
    {
      auto c = db_->SQL->Acquire();
      auto st = c->Prepare(
          "SELECT raw FROM logs WHERE timestamp >= ? AND (raw LIKE '%GET %' OR raw LIKE '%POST %')");
      st.Bind(from);
      while (st.Step()) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 0));
        // Paths come from logs::RequestPath. The next test shows it equals the request regex, so
        // here only the filter is under test.
        if (auto path = logs::RequestPath({p, static_cast<size_t>(sqlite3_column_bytes(st.raw(), 0))}))
          ++counts[std::string(*path)];
      }
    }
    std::vector<std::pair<std::string, int64_t>> all(counts.begin(), counts.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    // Only the top ten are compared. No label cut is applied here, so the ranked paths must stay
    // within the store's label length.
    if (all.size() > 10) all.resize(10);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& b : a.TopURLs) got.emplace_back(b.Label, b.Count);
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(got, all) << from;
  }
}

// The request path reader gives exactly what the request pattern
// "(?:GET|POST|PUT|DELETE|PATCH|HEAD|OPTIONS)\s+(\S+) captures, read byte-wise:
// a table of edges, then many random lines over the bytes that matter.
TEST(RequestPath, SameAsTheRequestPattern) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  // Latin-1 again, so bytes like \xff and NUL are ordinary characters for \S.
  re2::RE2 re(R"("(?:GET|POST|PUT|DELETE|PATCH|HEAD|OPTIONS)\s+(\S+))", o);
  ASSERT_TRUE(re.ok());
  auto oracle = [&](std::string_view raw) -> std::optional<std::string> {
    re2::StringPiece path;
    // PartialMatch takes the leftmost match. For "\"GET \"POST /b" it starts at the first quote,
    // and \S+ captures "\"POST", not "/b".
    if (!re2::RE2::PartialMatch(re2::StringPiece(raw.data(), raw.size()), re, &path))
      return std::nullopt;
    return std::string(path.data(), path.size());
  };
  auto mine = [](std::string_view raw) -> std::optional<std::string> {
    auto p = logs::RequestPath(raw);
    if (!p) return std::nullopt;
    return std::string(*p);
  };
  // Edge cases: lowercase methods, a missing quote, several kinds of whitespace, NUL inside and
  // after the method, and a failed partial method followed by a real one. In "\"GE \"GET /c" the
  // match starts at the second quote and captures "/c".
  const std::vector<std::string> edges = {
      "", "\"", "\"GET", "\"GET ", "\"GET /", "\"GET  \t/a b", "\"GETX /a", "GET /a",
      "\"\"GET /a", "\"get /a", "\"POST\v/a", "\"PUT\f/a\r", "\"DELETE\n/a\n",
      "\"PATCH /\xff\x80", "\"HEAD /a\0b c", "\"OPTIONS *", "\"GET \"POST /b",
      "\"GE \"GET /c", "\"PO\"POST  ", "x\"HEAD\t\t", std::string("\"GET \0/z", 8)};
  for (const auto& e : edges) EXPECT_EQ(mine(e), oracle(e)) << testing::PrintToString(e);

  const std::vector<std::string> pieces = {"\"", "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD",
                                           "OPTIONS", "GE", "P", " ", "\t", "\n", "\r", "\f",
                                           "\v", "/", "a", "\xff", std::string(1, '\0'), "?x"};
  // Twenty thousand lines built from the bytes that matter. ASSERT stops at the first mismatch and
  // prints it.
  std::mt19937 rng(20251215);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) line += pieces[rng() % pieces.size()];
    ASSERT_EQ(mine(line), oracle(line)) << testing::PrintToString(line);
  }
}

// ---- export ----

TEST(ExportCSV, Records) {
  // No entries gives just the header line.
  EXPECT_EQ(logs::ExportLogsCSV({}), "id,timestamp,severity,source,ip,user,status,message\n");
  models::LogEntry e;
  e.ID = 7;
  // The .25 fraction is dropped in output: the expected timestamp is 2025-01-02T03:04:05Z.
  e.Timestamp = logs::ReadISOTime("2025-01-02 03:04:05.25", ' ', false).value();
  e.Severity = "error";
  e.SourceName = "Web, main";
  e.ParsedIP = "1.2.3.4";
  e.ParsedStatus = 502;
  e.Message = "say \"hi\"\nagain";
  models::LogEntry f;
  f.ID = 8;
  f.Timestamp = e.Timestamp;
  f.Message = " leading blank";
  f.Severity = "info";
  // Fields with a comma, quote or newline are wrapped in quotes, with inner quotes doubled. A
  // leading space also forces quotes. Unset fields become empty columns.
  EXPECT_EQ(logs::ExportLogsCSV({e, f}),
            "id,timestamp,severity,source,ip,user,status,message\n"
            "7,2025-01-02T03:04:05Z,error,\"Web, main\",1.2.3.4,,502,\"say \"\"hi\"\"\nagain\"\n"
            "8,2025-01-02T03:04:05Z,info,,,,,\" leading blank\"\n");
}

// ---- saved searches ----

TEST_F(LogsDB, SavedSearches) {
  EXPECT_TRUE(store_->ListSavedSearches({}).empty());
  auto s1 = store_->CreateSavedSearch({}, "one", R"({"q":"a"})");
  // The query text is stored as given, even when it is not JSON.
  auto s2 = store_->CreateSavedSearch({}, "two", "anything");
  EXPECT_EQ(s1.Name, "one");
  EXPECT_EQ(s1.QueryJSON, R"({"q":"a"})");
  auto list = store_->ListSavedSearches({});
  ASSERT_EQ(list.size(), 2u);
  // Newest first, so the second search leads the list.
  EXPECT_EQ(list[0].ID, s2.ID);  // newest first
  EXPECT_EQ(store_->GetSavedSearch({}, s1.ID).Name, "one");
  store_->DeleteSavedSearch({}, s1.ID);
  // Deleting an id that does not exist is accepted, while Get of a deleted id throws NoRows.
  EXPECT_NO_THROW(store_->DeleteSavedSearch({}, 999));
  EXPECT_THROW(store_->GetSavedSearch({}, s1.ID), logs::NoRows);
}

// ---- retention ----

TEST_F(LogsDB, RetentionDays) {
  EXPECT_EQ(store_->GetRetentionDays({}), 7);  // the seed
  // Non-positive, empty or digitless values fall back to 7. Leading blanks and '+' are accepted,
  // digits before junk are used, and a value past the range clamps to INT64_MAX.
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 7}, {"-3", 7}, {"abc", 7}, {"30abc", 30}, {"  12", 12}, {"+5", 5}, {"", 7},
      {"99999999999999999999999", INT64_MAX}};
  auto c = db_->SQL->Acquire();
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    c->Exec("UPDATE settings SET value = ? WHERE key = 'log_retention_days'", value);
    EXPECT_EQ(store_->GetRetentionDays({}), want);
  }
  // With the settings row gone entirely, the default of 7 also applies.
  c->Exec("DELETE FROM settings WHERE key = 'log_retention_days'");
  EXPECT_EQ(store_->GetRetentionDays({}), 7);
  store_->SetRetentionDays({}, 14);
  auto st = c->Prepare("SELECT value FROM settings WHERE key = 'log_retention_days'");
  ASSERT_TRUE(st.Step());
  // SetRetentionDays stores the number as the text "14".
  EXPECT_EQ(st.Text(0), "14");
}

TEST_F(LogsDB, CleanupDeletesOlderLines) {
  int64_t s = AddSource("s", "custom", "/s");
  auto old = Entry("2025-01-01 00:00:00", "info", "old");
  // One line eight days old and one six days old, straddling a seven-day limit.
  old.Timestamp = util::Time::NowUTC().Add(-std::chrono::hours(24 * 8));
  auto recent = Entry("2025-01-01 00:00:00", "info", "recent");
  recent.Timestamp = util::Time::NowUTC().Add(-std::chrono::hours(24 * 6));
  Insert(s, old);
  Insert(s, recent);
  // Cleanup returns the number of deleted rows: only the eight-day-old line goes.
  EXPECT_EQ(store_->Cleanup({}, 7), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 1);
  // A retention of INT64_MAX days deletes nothing and returns 0.
  EXPECT_EQ(store_->Cleanup({}, INT64_MAX), 0);
}

TEST_F(LogsDB, LogExistsComparesRawAndTime) {
  int64_t s = AddSource("s", "custom", "/s");
  auto e = Entry("2025-01-01 10:00:00", "info", "m", "raw line");
  Insert(s, e);
  // A match needs the same source, the same raw text and the same timestamp. One second later, or
  // another source id, gives false.
  EXPECT_TRUE(store_->LogExists({}, s, "raw line", e.Timestamp));
  EXPECT_FALSE(store_->LogExists({}, s, "raw line", e.Timestamp.Add(std::chrono::seconds(1))));
  EXPECT_FALSE(store_->LogExists({}, s + 1, "raw line", e.Timestamp));
}

}  // namespace
