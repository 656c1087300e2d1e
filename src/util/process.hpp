#pragma once
// Running a program: an argument list (never a shell), output captured, a
// time-out after which the program and everything it started are killed.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

struct ProcessOptions {
  std::chrono::milliseconds timeout{10000};
  // stderr goes into `out` along with stdout, in the order written.
  bool mergeStderr = false;
  // Output past this many bytes per stream is read and dropped, so a program
  // that floods cannot fill memory; `truncated` says it happened.
  std::size_t maxOutput = 16u << 20;
  // Written to the program's standard input, which is then closed. Without
  // it the program reads /dev/null.
  std::optional<std::string> input;
};

struct ProcessResult {
  bool started = false;   // false: not found or could not be started (see `error`)
  bool timedOut = false;  // killed at the time-out
  int exitCode = -1;      // exit status when the program exited; -1 otherwise
  int signal = 0;         // the signal that ended it, if one did
  bool truncated = false;
  std::string out;
  std::string err;
  std::string error;  // why it did not start, or how it ended when not by exit 0

  bool ok() const { return started && !timedOut && exitCode == 0; }
};

// Runs argv[0] found on PATH with the rest as its arguments, and waits for
// it. Signal dispositions and the blocked-signal mask are reset in the
// child; the child leads a process group of its own so that the time-out
// kills what it started too. Safe to call from several threads at once.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The path of an executable regular file named `name` on PATH (a name with a
// slash is checked as given), or nothing.
std::optional<std::string> LookPath(std::string_view name);

}  // namespace util
