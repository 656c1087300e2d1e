/*
 * Tests RunProcess and LookPath by running real programs such as sh, printf and cat, then checking
 * the result fields: started, ok(), exitCode, signal, out, err, error, timedOut and truncated.
 * Each test builds its own ProcessOptions, so no options are carried from one run to the next. The
 * timeout tests watch a marker file in a per-process temporary directory to see whether background
 * children outlived the kill. The LookPath test swaps PATH only for the length of one block, so
 * lookups inside and outside that block see different search paths.
 */
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using util::ProcessOptions;
using util::RunProcess;

// One table row: merge is copied into mergeStderr, and ok, exitCode, out and err are the expected
// results.
struct Case {
  const char* name;
  std::vector<std::string> argv;
  bool merge;
  bool ok;
  int exitCode;
  std::string out;
  std::string err;
};

TEST(RunProcess, CapturesOutputAndStatus) {
  const Case cases[] = {
      {"stdout", {"printf", "a b"}, false, true, 0, "a b", ""},
      {"arguments are not split or expanded", {"printf", "%s|", "x y", "$HOME", "*"}, false, true, 0,
       "x y|$HOME|*|", ""},
      {"stderr apart", {"sh", "-c", "echo out; echo err >&2"}, false, true, 0, "out\n", "err\n"},
      {"stderr merged", {"sh", "-c", "echo out; echo err >&2"}, true, true, 0, "out\nerr\n", ""},
      {"exit status", {"sh", "-c", "echo nope >&2; exit 3"}, false, false, 3, "", "nope\n"},
  };
  // Every failure message is tagged with the row name, so a failing row can be identified.
  for (const auto& c : cases) {
    ProcessOptions o;
    o.mergeStderr = c.merge;
    // The argv reaches the program without a shell, so printf prints "x y", "$HOME" and "*" as
    // literal text, giving "x y|$HOME|*|".
    auto r = RunProcess(c.argv, o);
    EXPECT_TRUE(r.started) << c.name;
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_FALSE(r.timedOut) << c.name;
  }
}

TEST(RunProcess, MissingProgramIsAnErrorNotAThrow) {
  // A program that cannot be found is reported through started and error, and an empty argv is not
  // started either.
  auto r = RunProcess({"torvane-no-such-program-x"});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("not found"), std::string::npos) << r.error;
  EXPECT_FALSE(RunProcess({}).started);
}

TEST(RunProcess, TimeOutKillsTheProgramAndWhatItStarted) {
  namespace fs = std::filesystem;
  // The pid in the directory name keeps runs of the suite from sharing a marker.
  auto dir = fs::temp_directory_path() / ("tv-proc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto marker = dir / "late";
  ProcessOptions o;
  o.timeout = 300ms;
  // The background child would write the marker after a second, unless the
  // whole group is killed.
  auto start = std::chrono::steady_clock::now();
  // The subshell is put in the background and would create the marker after 1s, while the
  // foreground sleep outlasts the 300ms timeout.
  auto r = RunProcess({"sh", "-c", "(sleep 1; touch '" + marker.string() + "') & sleep 30"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  // The 20s bound is well under the 30s sleep, so passing means the program was killed and did not
  // finish on its own.
  EXPECT_LT(took, 20s);
  // Waiting 1500ms goes past the background child's 1s delay, so a missing marker means that child
  // was killed too.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(dir);
}

TEST(RunProcess, ProgramThatKeepsRunningAfterClosingOutputStillTimesOut) {
  ProcessOptions o;
  o.timeout = 300ms;
  // The script closes stdout and stderr at once, so the timeout has to hold even after both output
  // pipes have reached EOF.
  auto r = RunProcess({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, o);
  EXPECT_TRUE(r.timedOut);
}

TEST(RunProcess, InputIsWrittenAndOutputIsBounded) {
  // A 1 MiB input, 1048576 bytes, is larger than a typical pipe buffer, so cat finishes only if
  // its output is drained while its input is still being written.
  std::string big(1 << 20, 'x');
  ProcessOptions o;
  o.input = big;
  auto r = RunProcess({"cat"}, o);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, big);
  EXPECT_FALSE(r.truncated);

  ProcessOptions capped;
  capped.input = big;
  // The output is capped at 1000 bytes: out keeps exactly 1000 of them, and the run still counts
  // as ok.
  capped.maxOutput = 1000;
  r = RunProcess({"cat"}, capped);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.truncated);

  // Without input the program reads an empty stream instead of waiting.
  r = RunProcess({"cat"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
}

TEST(RunProcess, ChildDoesNotInheritBlockedOrIgnoredSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A blocked SIGTERM and an ignored SIGPIPE would survive exec. If the child inherited them, it
  // would outlive its own kill and print "survived".
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  ProcessOptions o;
  o.timeout = 5s;
  auto r = RunProcess({"sh", "-c", "kill -TERM $$; sleep 3; echo survived"}, o);
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "");
}

TEST(LookPath, FindsExecutablesOnPathOnly) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("tv-path-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto exe = dir / "tv-tool";
  auto plain = dir / "tv-plain";
  std::ofstream(exe) << "#!/bin/sh\necho from-stand-in \"$@\"\n";
  std::ofstream(plain) << "data\n";
  ::chmod(exe.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  {
    // The temporary directory goes first on PATH, and /usr/bin:/bin stay so that sh can still be
    // found. The old PATH comes back when the block ends.
    tvtest::ScopedEnv env{{"PATH", dir.string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(util::LookPath("tv-tool"), exe.string());
    EXPECT_FALSE(util::LookPath("tv-plain"));
    EXPECT_FALSE(util::LookPath(""));
    auto r = RunProcess({"tv-tool", "-A", "x"});
    EXPECT_EQ(r.out, "from-stand-in -A x\n");
  }
  // With the old PATH restored, the bare name is no longer found, while a name that contains a
  // slash is returned as it is.
  EXPECT_FALSE(util::LookPath("tv-tool"));
  EXPECT_EQ(util::LookPath(exe.string()), exe.string());
  fs::remove_all(dir);
}

}  // namespace
