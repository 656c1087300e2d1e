/*
 * Daemon owns at most one child process through pid_, where -1 means no child. Start launches the
 * program with posix_spawnp, reading stdin from /dev/null and appending stdout and stderr to the
 * log file. Running and Stop reap the child and reset pid_ to -1, so later calls and the
 * destructor do nothing. Copying is deleted so that only one object ever signals or waits on a
 * pid. Eventually is the polling helper used to wait for a started program to become ready.
 */
#pragma once
// A program run in the foreground for a test (Prometheus, Alertmanager,
// rsyslogd): started with an argument list, its output kept in a file,
// ended with SIGTERM (SIGKILL after a grace time) when the object goes away.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/server_harness.hpp"
#include "util/process.hpp"

extern char** environ;

namespace tvtest {

class Daemon {
 public:
  Daemon() = default;
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The child gets an empty signal mask and default handlers for every signal, so signals the test
  // runner blocks or ignores are not inherited and SIGTERM from Stop takes effect. argv[0] is
  // looked up on PATH. If spawning fails, pid_ is set to -1 and the method returns false.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath) {
    log_ = logPath;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // This runs after descriptor 1 has been opened on the log file, so stderr is duplicated onto
    // the log and both streams land there; reversing the two actions would not send stderr to the
    // log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, &at, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // A child that has already exited is reaped here with WNOHANG, which leaves pid_ at -1 for every
  // later call.
  bool Running() {
    if (pid_ < 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Polls every 10 ms for an exit after SIGTERM; once the grace time runs out it sends SIGKILL and
  // waits without a timeout, so it returns only after the child has been reaped.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string Log() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Polls f every 50 ms until it holds or the time is up.
template <class F>
bool Eventually(F f, std::chrono::milliseconds timeout) {
  // The predicate is evaluated before the deadline is checked, so it runs at least once even with
  // a zero timeout.
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (f()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tvtest
