// The executable as an operator meets it: options that answer without
// starting, the short-secret warning, and finding and resetting the first
// password.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/version.hpp"
#include "support/db_probe.hpp"
#include "support/server_harness.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tvtest::ServerProcess;
using tvtest::TempDir;

struct RunResult {
  int status = -1;  // exit code; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the server executable with these arguments and only these environment
// variables, and waits for it.
RunResult RunBinary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  TempDir dir("torvane-cli");
  const std::string outPath = dir.Join("out"), errPath = dir.Join("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {tvtest::ServerBinary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // Sanitizer settings of the test run reach the child too.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) envText.push_back(std::string(keep) + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  RunResult r;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(rc);
    return r;
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = tvtest::ReadFile(outPath);
  r.err = tvtest::ReadFile(errPath);
  return r;
}

TEST(Executable, OptionsAnswerWithoutStarting) {
  TempDir root;
  const std::string dataDir = root.Join("data");
  // A full configuration: were the server to start, it would create dataDir.
  const std::map<std::string, std::string> env = {
      {"DATA_DIR", dataDir}, {"JWT_SECRET", "a-secret-that-is-long-enough-for-the-check"},
      {"ADMIN_PASSWORD", "Admin123!"}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(tvtest::FreePort())}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStarts;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: torvane-monitor"},
      {{"--version"}, 0, "torvane-monitor " + std::string(config::kVersion) + "\n"},
      {{"--has-accounts"}, 1, ""},
      {{"--bogus"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = RunBinary(c.args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.substr(0, c.outStarts.size()), c.outStarts) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dataDir)) << "the server started";
  }
}

TEST(Executable, ShortSecretIsWarnedAboutWithoutShowingIt) {
  struct Case {
    std::string secret;
    bool warned;
  };
  const Case cases[] = {
      {"Sh0rt-S3cret-Value", true},
      {std::string(31, 'k'), true},
      {std::string(32, 'k'), false},
      {"A4mJt1wq3rL0vQxk9c8bN2pZs7yT5uHdEfGgRr6W1iOo0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("secret of " + std::to_string(c.secret.size()) + " bytes");
    ServerProcess server({{"JWT_SECRET", c.secret}});
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Stop(), 0);
    const std::string err = server.Stderr();
    EXPECT_EQ(err.find("warning: JWT_SECRET is shorter than 32 bytes") != std::string::npos, c.warned)
        << err;
    EXPECT_EQ(err.find(c.secret), std::string::npos) << "the secret reached the log";
  }
}

// What the start script does: ask whether an account exists, and give a
// first password only when none does; a failed first start is no obstacle.
TEST(Executable, FirstPasswordFollowsAccountsNotTheFile) {
  TempDir root;
  const std::string dataDir = root.Join("data");
  const std::map<std::string, std::string> probeEnv = {{"DATA_DIR", dataDir}};
  auto hasAccounts = [&] {
    const RunResult r = RunBinary({"--has-accounts"}, probeEnv);
    EXPECT_EQ(r.err, "");
    return r.status;
  };

  // A first start without ADMIN_PASSWORD fails but leaves the file behind.
  {
    ServerProcess failed({{"DATA_DIR", dataDir}, {"ADMIN_PASSWORD", std::nullopt}});
    ASSERT_TRUE(failed.Spawn());
    auto st = failed.WaitExit(10s);
    ASSERT_TRUE(st) << failed.Stderr();
    EXPECT_EQ(*st, 1);
    ASSERT_TRUE(std::filesystem::exists(dataDir + "/torvane.db"));
  }
  EXPECT_EQ(hasAccounts(), 1);

  // The next start with a password creates the account; the check says so
  // while the server runs and after it stopped.
  {
    ServerProcess server({{"DATA_DIR", dataDir}, {"ADMIN_PASSWORD", "First-Passw0rd"}});
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(hasAccounts(), 0);
    const std::string token = server.Login("admin", "First-Passw0rd");
    ASSERT_FALSE(token.empty());
    auto r = tvtest::RequestJson(server.port(), "PUT", "/api/settings/theme", {{"value", "light"}},
                                 tvtest::Bearer(token));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(server.Stop(), 0);
  }
  EXPECT_EQ(hasAccounts(), 0);

  // Lost first password: with the server stopped, delete the account row;
  // the next start takes ADMIN_PASSWORD again and keeps everything else.
  {
    tvtest::DbProbe probe(dataDir + "/torvane.db", /*writable=*/true);
    probe.Exec("DELETE FROM users WHERE username = 'admin'");
  }
  EXPECT_EQ(hasAccounts(), 1);
  {
    ServerProcess server({{"DATA_DIR", dataDir}, {"ADMIN_PASSWORD", "Second-Passw0rd"}});
    ASSERT_TRUE(server.Start());
    auto login = tvtest::RequestJson(server.port(), "POST", "/api/login",
                                     {{"username", "admin"}, {"password", "Second-Passw0rd"}});
    ASSERT_EQ(login.status, 200) << login.raw;
    EXPECT_EQ(login.Json().value("must_change_password", false), true) << login.raw;
    auto old = tvtest::RequestJson(server.port(), "POST", "/api/login",
                                   {{"username", "admin"}, {"password", "First-Passw0rd"}});
    EXPECT_EQ(old.status, 401) << old.raw;
    EXPECT_EQ(server.Stop(), 0);
  }
  tvtest::DbProbe probe(dataDir + "/torvane.db");
  EXPECT_EQ(probe.Scalar("SELECT value FROM settings WHERE key = 'theme'"), "light");
}

}  // namespace
