// Opening the database in process: directory, pool, time columns, deadlines
// and closing.
#include "database/db.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "database/time_codec.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
using database::DB;

class DatabaseTest : public ::testing::Test {
 protected:
  tvtest::TempDir dir_{"torvane-db"};
  tvtest::ScopedEnv env_{{"ADMIN_PASSWORD", "Admin123!"}};
};

TEST_F(DatabaseTest, ConnectCreatesDirectoryAndAppliesConnectionSettings) {
  const std::string dataDir = dir_.Join("a/b/c");
  auto db = DB::Connect(dataDir);
  ASSERT_TRUE(db && db->SQL);
  EXPECT_TRUE(std::filesystem::is_directory(dataDir));
  EXPECT_EQ(db->SQL->Path(), dataDir + "/torvane.db");

  auto c = db->SQL->Acquire();
  {
    auto st = c->Prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Int64(0), 1);
  }
  {
    auto st = c->Prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "wal");
  }
  {
    auto st = c->Prepare("SELECT COUNT(*) FROM users WHERE username = ? AND must_change_password = ?");
    st.Bind("admin", 1);
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Int64(0), 1);
  }
  // Foreign keys are enforced on pooled connections.
  EXPECT_THROW(c->Exec("INSERT INTO alerts (rule_id, metric, level, title, message, value, "
                       "threshold) VALUES (?, 'cpu', 'info', 't', 'm', 1.0, 1.0)",
                       int64_t{9999}),
               database::Error);
  // Exec reports changed rows; a second connection sees the change.
  EXPECT_EQ(c->Exec("UPDATE settings SET value = ? WHERE key = ?", "light", "theme"), 1);
  {
    auto other = db->SQL->Acquire();
    auto st = other->Prepare("SELECT value FROM settings WHERE key = ?");
    st.Bind("theme");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "light");
    EXPECT_FALSE(st.Step());
  }
}

TEST_F(DatabaseTest, ConnectFailures) {
  std::ofstream(dir_.Join("plain-file")) << "x";
  std::ofstream(dir_.Join("not-a-db")) << std::string(4096, 'x');
  std::filesystem::create_directory(dir_.Join("bad"));
  std::filesystem::copy_file(dir_.Join("not-a-db"), dir_.Join("bad/torvane.db"));
  std::filesystem::create_directories(dir_.Join("dbdir/torvane.db"));

  struct Case {
    const char* name;
    std::string dataDir;
    std::optional<std::string> adminPassword;
    std::string wantPrefix;
    std::string wantSubstring;
  };
  const Case cases[] = {
      {"data dir is a file", dir_.Join("plain-file"), "Admin123!", "create data dir: ", ""},
      {"parent is a file", dir_.Join("plain-file/sub"), "Admin123!", "create data dir: ", ""},
      {"not a database", dir_.Join("bad"), "Admin123!", "ping sqlite: ",
       dir_.Join("bad/torvane.db") + ": file is not a database"},
      {"file cannot be opened", dir_.Join("dbdir"), "Admin123!",
       "ping sqlite: open " + dir_.Join("dbdir/torvane.db") + ": ", "unable to open database file"},
      {"no initial password", dir_.Join("fresh"), std::nullopt, "", "ADMIN_PASSWORD"},
      {"empty initial password", dir_.Join("fresh2"), "", "", "ADMIN_PASSWORD"},
      {"initial password over 72 bytes", dir_.Join("fresh3"), std::string(73, 'a'), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvtest::ScopedEnv env{{"ADMIN_PASSWORD", c.adminPassword}};
    try {
      DB::Connect(c.dataDir);
      ADD_FAILURE() << "Connect succeeded";
    } catch (const database::ConnectError& e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind(c.wantPrefix, 0), 0u) << msg;
      EXPECT_NE(msg.find(c.wantSubstring), std::string::npos) << msg;
    }
  }
  // After a refused first start, a start with the password creates the account.
  auto db = DB::Connect(dir_.Join("fresh"));
  auto c = db->SQL->Acquire();
  auto st = c->Prepare("SELECT COUNT(*) FROM users");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.Int64(0), 1);
}

TEST_F(DatabaseTest, TimeColumnsReadAsTimeValuesExpressionsDoNot) {
  auto db = DB::Connect(dir_.path());
  auto c = db->SQL->Acquire();
  const auto now = util::Time::NowUTC();

  // CURRENT_TIMESTAMP default: UTC.
  c->Exec("INSERT INTO saved_searches (name, query_json) VALUES (?, ?)", "default", "{}");
  // A bound time keeps its instant; its text is the written form.
  const util::Time east = util::FromCivil({2024, 1, 15, 12, 0, 0, 500'000'000}, 7200);
  c->Exec("INSERT INTO saved_searches (name, query_json, created_at) VALUES (?, ?, ?)", "bound",
          "{}", east);
  {
    auto st = c->Prepare("SELECT created_at FROM saved_searches WHERE name = 'default'");
    ASSERT_TRUE(st.Step());
    util::Time t = st.Time(0);
    EXPECT_EQ(t.offset, 0);
    EXPECT_LT(std::chrono::abs(t.utc - now.utc), std::chrono::minutes(2));
    EXPECT_EQ(t.utc.time_since_epoch() % std::chrono::seconds(1), std::chrono::nanoseconds(0));
  }
  {
    auto st = c->Prepare("SELECT created_at, typeof(created_at) FROM saved_searches WHERE name = 'bound'");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "2024-01-15 12:00:00.5+02:00");
    EXPECT_EQ(st.Time(0), east);
    EXPECT_EQ(st.Time(0).offset, 7200);
  }
  {
    // SQLite's own date functions understand the written form (as UTC).
    auto st = c->Prepare("SELECT strftime('%Y-%m-%d %H:%M:%S', created_at) FROM saved_searches WHERE name = 'bound'");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "2024-01-15 10:00:00");
  }
  {
    // An aggregate has no declared type: text, never a time value.
    auto st = c->Prepare("SELECT MAX(created_at) FROM saved_searches");
    ASSERT_TRUE(st.Step());
    EXPECT_FALSE(st.Text(0).empty());
    EXPECT_THROW(st.Time(0), database::Error);
  }
  {
    // NULL in a nullable time column.
    auto st = c->Prepare("SELECT last_read_at FROM log_sources WHERE 0 UNION ALL SELECT NULL");
    ASSERT_TRUE(st.Step());
    EXPECT_FALSE(st.OptTime(0));
  }
  {
    // Text that no form matches fails to read as time.
    c->Exec("INSERT INTO saved_searches (name, query_json, created_at) VALUES (?, ?, ?)", "junk",
            "{}", "yesterday");
    auto st = c->Prepare("SELECT created_at FROM saved_searches WHERE name = 'junk'");
    ASSERT_TRUE(st.Step());
    EXPECT_THROW(st.Time(0), database::Error);
  }
}

// A database file written before the range indexes existed gains them when
// opened again, keeps its rows, and the counts by severity and by source over
// a time range are then read from those indexes alone.
TEST_F(DatabaseTest, OpeningAnOlderFileAddsTheLogRangeIndexes) {
  auto names = [](database::Connection& c) {
    std::vector<std::string> out;
    auto st = c.Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'logs' ORDER BY name");
    while (st.Step()) out.push_back(st.Text(0));
    return out;
  };
  const std::vector<std::string> all = {
      "idx_logs_parsed_ip",          "idx_logs_parsed_user", "idx_logs_severity",
      "idx_logs_severity_timestamp", "idx_logs_source_id",   "idx_logs_source_timestamp",
      "idx_logs_timestamp"};
  {
    auto db = DB::Connect(dir_.path());
    {
      auto c = db->SQL->Acquire();
      EXPECT_EQ(names(*c), all);
      c->Exec("INSERT INTO log_sources (name, type, path) VALUES ('s', 'syslog', '/s')");
      c->Exec("INSERT INTO logs (source_id, timestamp, severity, message, raw) VALUES "
              "(1, '2024-01-15 10:00:00+00:00', 'error', 'm', 'r')");
      c->Exec("DROP INDEX idx_logs_severity_timestamp");
      c->Exec("DROP INDEX idx_logs_source_timestamp");
    }
    db->Close();
  }
  auto db = DB::Connect(dir_.path());
  auto c = db->SQL->Acquire();
  EXPECT_EQ(names(*c), all);
  {
    auto st = c->Prepare("SELECT COUNT(*) FROM logs WHERE severity = 'error'");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Int64(0), 1);
  }
  auto plan = [&](const std::string& sql) {
    std::string out;
    auto st = c->Prepare("EXPLAIN QUERY PLAN " + sql);
    st.Bind("2024-01-01");
    while (st.Step()) out += st.Text(3) + "\n";
    return out;
  };
  EXPECT_NE(plan("SELECT COUNT(*) FROM logs WHERE timestamp >= ? AND severity IN ('critical', "
                 "'error')")
                .find("COVERING INDEX idx_logs_severity_timestamp"),
            std::string::npos);
  EXPECT_NE(plan("SELECT source_id, COUNT(*) AS n FROM logs WHERE timestamp >= ? GROUP BY "
                 "source_id")
                .find("COVERING INDEX idx_logs_source_timestamp"),
            std::string::npos);
}

TEST_F(DatabaseTest, DeadlinesInterruptStatementsAndCloseStopsThePool) {
  auto db = DB::Connect(dir_.path());
  constexpr const char* kLong =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
      "SELECT COUNT(*) FROM c";

  // Already passed when the connection is asked for.
  auto passed = util::Deadline::After(-1ms);
  try {
    db->SQL->Acquire(passed);
    ADD_FAILURE() << "Acquire with a passed deadline succeeded";
  } catch (const database::Error& e) {
    EXPECT_TRUE(e.DeadlineExceeded()) << e.what();
  }

  // Passes while the statement runs.
  const auto start = std::chrono::steady_clock::now();
  try {
    auto c = db->SQL->Acquire(util::Deadline::After(50ms));
    c->Prepare(kLong).Step();
    ADD_FAILURE() << "the long statement finished";
  } catch (const database::Error& e) {
    EXPECT_TRUE(e.DeadlineExceeded()) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A raised cancel flag ends the work the same way.
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  try {
    auto c = db->SQL->Acquire(util::Deadline().WithCancel(cancelled));
    c->Prepare(kLong).Step();
    ADD_FAILURE() << "the long statement finished";
  } catch (const database::Error& e) {
    EXPECT_TRUE(e.DeadlineExceeded()) << e.what();
  }

  // The pool stays usable, without a deadline left behind on its connections.
  {
    auto c = db->SQL->Acquire();
    auto st = c->Prepare(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
        "SELECT COUNT(*) FROM c");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Int64(0), 200000);
  }

  db->Close();
  EXPECT_TRUE(db->SQL->Closed());
  try {
    db->SQL->Acquire();
    ADD_FAILURE() << "Acquire after Close succeeded";
  } catch (const database::Error& e) {
    EXPECT_FALSE(e.DeadlineExceeded());
  }
  db->Close();  // closing twice is harmless
}

TEST_F(DatabaseTest, FilesAreOwnerOnly) {
  auto db = DB::Connect(dir_.path());
  {
    auto c = db->SQL->Acquire();
    c->Exec("UPDATE settings SET value = ? WHERE key = ?", "light", "theme");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat st {};
    ASSERT_EQ(::stat((db->SQL->Path() + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Two live statements of one SQL text on one connection: the inner one runs
// to its end and is reset while the outer one is still reading rows.
TEST_F(DatabaseTest, LiveStatementsOfTheSameTextDoNotShareAHandle) {
  auto db = DB::Connect(dir_.path());
  auto c = db->SQL->Acquire();
  constexpr const char* kQuery = "SELECT key FROM settings ORDER BY key";
  sqlite3_stmt* cached = nullptr;
  std::vector<std::string> keys;
  {
    auto outer = c->Prepare(kQuery);
    cached = outer.raw();
    while (keys.size() < 100 && outer.Step()) {
      keys.push_back(outer.Text(0));
      auto inner = c->Prepare(kQuery);
      EXPECT_NE(inner.raw(), outer.raw());
      int n = 0;
      while (inner.Step()) ++n;
      EXPECT_EQ(n, 8);
      EXPECT_EQ(c->LiveStatements(), 2);
    }
  }
  EXPECT_EQ(keys.size(), 8u) << "the outer statement was reset under its reader";
  EXPECT_EQ(c->LiveStatements(), 0);
  // Once free, the cached handle is handed out again, with no rows pending
  // and no parameters left bound.
  auto again = c->Prepare(kQuery);
  EXPECT_EQ(again.raw(), cached);
  ASSERT_TRUE(again.Step());
  EXPECT_EQ(again.Text(0), keys.front());
}

TEST_F(DatabaseTest, StatementCacheKeepsTheMostRecentlyUsed) {
  auto db = DB::Connect(dir_.path());
  auto c = db->SQL->Acquire();
  constexpr const char* kHot = "SELECT value FROM settings WHERE key = ?";
  sqlite3_stmt* hot = c->Prepare(kHot).raw();
  for (int i = 0; i < 300; ++i) {
    auto st = c->Prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Int64(0), i);
    if (i % 16 == 0) {
      auto h = c->Prepare(kHot);
      EXPECT_EQ(h.raw(), hot) << "a statement in steady use stays prepared";
    }
    EXPECT_LE(c->CachedStatements(), database::Connection::kCacheSize);
  }
  EXPECT_EQ(c->CachedStatements(), database::Connection::kCacheSize);
  // An evicted text is simply prepared again.
  auto st = c->Prepare("SELECT 0");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.Int64(0), 0);
}

// The other half of the next test: runs only when started by it, as a
// separate process (POSIX locks are per process, and SQLite shares one lock
// state between the connections of a process, so a thread cannot stand in).
TEST(DatabaseSecondProcess, OpenReadClose) {
  const char* path = std::getenv("TORVANE_SECOND_PROCESS_DB");
  if (!path) GTEST_SKIP() << "started by DatabaseTest.ConnectionsKeepTheirLocks";
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path, &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, "PRAGMA integrity_check; SELECT COUNT(*) FROM settings;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // Closing the last connection to a file checkpoints and removes its journal.
  EXPECT_EQ(sqlite3_close(h), SQLITE_OK);
}

// Runs this test executable again as the second process; its exit status.
int RunSecondProcess(const std::string& dbPath) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DatabaseSecondProcess.OpenReadClose";
  std::string env = "TORVANE_SECOND_PROCESS_DB=" + dbPath;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  char* envp[] = {env.data(), nullptr};
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(devnull, 1);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(devnull);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A connection opened while others are live must not drop their locks on
// the file: then a second process closing its own connection believes it is
// the last one and checkpoints and removes the journal under the server,
// which goes on writing to the removed file and loses those writes.
TEST_F(DatabaseTest, ConnectionsKeepTheirLocksWhenAnotherOpens) {
  struct Case {
    const char* name;
    std::function<void(DB&)> meanwhile;
    bool journalKept;
  };
  const Case cases[] = {
      {"a fresh pool connection",
       [](DB& db) {
         auto fresh = db.SQL->Acquire();
         fresh->Exec("SELECT 1");
       },
       true},
      // The fault itself, to show that this test sees it.
      {"a descriptor opened and closed outside SQLite",
       [](DB& db) { ::close(::open(db.SQL->Path().c_str(), O_RDONLY | O_CLOEXEC)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvtest::TempDir dir{"torvane-locks"};
    auto db = DB::Connect(dir.path());
    auto live = db->SQL->Acquire();
    live->Exec("UPDATE settings SET value = ? WHERE key = ?", "light", "theme");
    c.meanwhile(*db);
    ASSERT_EQ(RunSecondProcess(db->SQL->Path()), 0);
    EXPECT_EQ(std::filesystem::exists(db->SQL->Path() + "-wal"), c.journalKept);
  }
}

#ifndef NDEBUG
// A statement used after its lease went back to the pool would run on a
// connection that another thread may hold by then; checked builds stop at
// the return of the lease.
TEST(DatabaseDeathTest, AStatementMustNotOutliveItsLease) {
#ifdef GTEST_FLAG_SET
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#else
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
#endif
  tvtest::TempDir dir{"torvane-lease"};
  const std::string path = dir.Join("torvane.db");
  EXPECT_DEATH(
      {
        database::Pool pool(path);
        std::optional<database::Statement> st;
        {
          auto c = pool.Acquire();
          st.emplace(c->Prepare("SELECT 1"));
        }
      },
      "outlived its Lease");
}
#endif

}  // namespace
