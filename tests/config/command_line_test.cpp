// The options answered without starting the server, and the read-only
// account check behind --has-accounts.
#include "config/command_line.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/version.hpp"
#include "database/account_probe.hpp"
#include "database/db.hpp"
#include "support/db_probe.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"

namespace {

// Result of one command-line run: status stays empty when the program answers nothing and would go
// on to start the server.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Prepends the program name as argv[0], so {"--help"} becomes argc 2, and captures both output
// streams for checking.
Outcome RunArgs(std::vector<const char*> args) {
  args.insert(args.begin(), "torvane-monitor");
  std::ostringstream out, err;
  Outcome o;
  o.status = config::RunCommandLine(static_cast<int>(args.size()), args.data(), out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(CommandLine, AnswersOptionsAndRefusesOthers) {
  const std::string version = "torvane-monitor " + std::string(config::kVersion) + "\n";
  struct Case {
    std::vector<const char*> args;
    std::optional<int> status;
    std::string outStarts;  // "" means nothing on standard output
    std::string errStarts;  // "" means nothing on standard error
  };
  // Status 0 is an answered option and 2 a refused one; no arguments give no status at all, since
  // nothing is answered.
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"--help"}, 0, "Usage: torvane-monitor", ""},
      {{"-h"}, 0, "Usage: torvane-monitor", ""},
      {{"--version"}, 0, version, ""},
      {{"--verbose"}, 2, "", "torvane-monitor: unknown option \"--verbose\"\n\nUsage: "},
      {{""}, 2, "", "torvane-monitor: unknown option \"\""},
      {{"serve"}, 2, "", "torvane-monitor: unknown option \"serve\""},
      {{"--version", "--help"}, 2, "", "torvane-monitor: takes at most one option\n\nUsage: "},
      {{"--has-accounts", "x"}, 2, "", "torvane-monitor: takes at most one option"},
  };
  for (const auto& c : cases) {
    std::string name;
    // Brackets keep an empty argument visible in the trace, as " []".
    for (auto* a : c.args) name += std::string(" [") + a + "]";
    SCOPED_TRACE("args:" + name);
    const Outcome o = RunArgs(c.args);
    EXPECT_EQ(o.status, c.status);
    // Output is checked only by prefix; substr from 0 never throws, so output shorter than the
    // expected prefix fails the comparison rather than the test.
    if (c.outStarts.empty())
      EXPECT_EQ(o.out, "");
    else
      EXPECT_EQ(o.out.substr(0, c.outStarts.size()), c.outStarts) << o.out;
    if (c.errStarts.empty())
      EXPECT_EQ(o.err, "");
    else
      EXPECT_EQ(o.err.substr(0, c.errStarts.size()), c.errStarts) << o.err;
  }
  // The usage names every variable the server reads.
  const std::string usage = RunArgs({"--help"}).out;
  for (const char* var : {"HOST", "PORT", "DATA_DIR", "JWT_SECRET", "JWT_EXPIRY_HOURS",
                          "RATE_LIMIT_PER_MIN", "ADMIN_PASSWORD", "TELEGRAM_API_URL",
                          "METRICS_TOKEN", "ALERTMANAGER_URL", "SYSLOG_FORWARD", "--has-accounts"})
    EXPECT_NE(usage.find(var), std::string::npos) << var;
}

// Each test gets a fresh temporary directory whose "data" subdirectory is not created up front.
class HasAccountsTest : public ::testing::Test {
 protected:
  tvtest::TempDir dir_{"torvane-accounts"};
  std::string dataDir_ = dir_.Join("data");
  std::string dbPath_ = dataDir_ + "/torvane.db";
  // Status() passes no directory, so --has-accounts must find the data through DATA_DIR set here.
  tvtest::ScopedEnv env_{{"ADMIN_PASSWORD", "Admin123!"}, {"DATA_DIR", dataDir_}};

  // Connecting and closing once creates the database file, and the tests below rely on it then
  // holding an account.
  void Seed() {
    auto db = database::DB::Connect(dataDir_);
    db->Close();
  }
  // -1 stands apart from every expected status, so a run that answers nothing fails the comparison
  // visibly.
  int Status() { return RunArgs({"--has-accounts"}).status.value_or(-1); }
};

TEST_F(HasAccountsTest, MissingDirectoryOrFileMeansNoneAndCreatesNothing) {
  EXPECT_FALSE(database::HasAccounts(dataDir_));
  EXPECT_EQ(Status(), 1);
  // An existing but empty directory still counts as no accounts.
  std::filesystem::create_directories(dataDir_);
  EXPECT_EQ(Status(), 1);
  // The check must not create the database as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dbPath_));
}

TEST_F(HasAccountsTest, SeededAccountCountsUntilItsRowIsDeleted) {
  Seed();
  EXPECT_TRUE(database::HasAccounts(dataDir_));
  EXPECT_EQ(Status(), 0);
  {
    tvtest::DbProbe probe(dbPath_, /*writable=*/true);
    // The file stays in place, so the following status of 1 shows the check counts rows rather
    // than testing for the file.
    probe.Exec("DELETE FROM users");
  }
  EXPECT_EQ(Status(), 1);
  // The next start seeds the account again, with the password given then.
  Seed();
  EXPECT_EQ(Status(), 0);
}

TEST_F(HasAccountsTest, FilesWithoutAccountsOrUnreadable) {
  struct Case {
    const char* name;
    std::string content;
    int status;
  };
  // An empty file reads as no accounts (1), while 4096 bytes of junk is unreadable (2).
  const Case cases[] = {
      {"empty file", "", 1},
      {"not a database", std::string(4096, 'x'), 2},
  };
  std::filesystem::create_directories(dataDir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(dbPath_, std::ios::binary | std::ios::trunc) << c.content; }
    const Outcome o = RunArgs({"--has-accounts"});
    EXPECT_EQ(o.status, c.status);
    if (c.status == 2) {
      EXPECT_NE(o.err.find(dbPath_), std::string::npos) << "the message names the file: " << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
    // Nothing was written.
    EXPECT_EQ(tvtest::ReadFile(dbPath_), c.content);
  }
}

TEST_F(HasAccountsTest, VersionIsTheSeededAppVersion) {
  Seed();
  tvtest::DbProbe probe(dbPath_);
  // Seeding records the build's version under the 'app_version' key.
  EXPECT_EQ(probe.Scalar("SELECT value FROM settings WHERE key = 'app_version'"), config::kVersion);
}

}  // namespace
