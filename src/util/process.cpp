/*
 * Runs an external program found on PATH with posix_spawn, feeding its standard input from a
 * string or from /dev/null and capturing stdout and stderr through close-on-exec pipes. LookPath
 * resolves the name first. RunProcess then builds the pipes, spawn file actions and attributes,
 * and runs one poll loop that drains output and writes input without blocking until every
 * parent-side pipe end is closed or the deadline passes. Afterwards it reaps the child with
 * waitpid, killing its whole process group at the deadline, and turns the wait status into
 * exitCode, signal, timedOut and error. The Fd owner closes descriptors on every early return.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// The process environment, handed unchanged to the spawned program.
extern char** environ;

namespace util {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, -1 meaning none. Close may be called early and again, and the destructor
// closes whatever is still open, so every return path in RunProcess releases its pipes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool MakePipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec, so a program started by another thread at the same moment
  // never inherits our ends (and keeps them open past our child's exit).
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// stat follows symbolic links, so a link to a regular file counts. Directories and devices are
// rejected before access checks the execute bit.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Keeps `to` at no more than cap bytes. With cap 10 and 8 bytes held, a 5-byte read appends 2 and
// sets truncated. The flag is only ever set, and RunProcess passes the same flag for both streams.
void Append(std::string& to, const char* data, std::size_t n, std::size_t cap, bool& truncated) {
  std::size_t room = to.size() < cap ? cap - to.size() : 0;
  if (n > room) truncated = true;
  to.append(data, n < room ? n : room);
}

// The poll time-out is capped at 1000 ms so the loop rechecks the clock at least once a second.
// Once the deadline has passed it is 0, so poll returns at once and the deadline check at the top
// of the loop fires.
int RemainingMs(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000 ? 1000 : static_cast<int>(left);
}

}  // namespace

// A name containing a slash skips the search. Otherwise each PATH entry is tried in order and the
// first executable regular file wins. An empty entry, as in "a::b" or a leading or trailing colon,
// means the current directory. Without PATH a fixed default list is searched.
std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (IsExecutableFile(p)) return p;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
    // The last entry has no colon after it: find returned npos, substr took the rest, and the
    // search ends here.
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ProcessResult res;
  if (argv.empty() || argv[0].empty()) {
    res.error = "no program given";
    return res;
  }
  auto program = LookPath(argv[0]);
  if (!program) {
    res.error = "exec: \"" + argv[0] + "\": executable file not found in $PATH";
    return res;
  }

  // Pipes are made only as needed. stderr gets its own pipe unless it is merged, and stdin gets
  // one only when input is given. The parent keeps the read ends of the output pipes and the write
  // end of the input pipe.
  Fd inR, inW, outR, outW, errR, errW;
  if (!MakePipe(outR, outW) || (!opts.mergeStderr && !MakePipe(errR, errW)) ||
      (opts.input && !MakePipe(inR, inW))) {
    res.error = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  Fd devNull;
  if (!opts.input) {
    devNull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull.fd < 0) {
      res.error = std::string("open /dev/null: ") + std::strerror(errno);
      return res;
    }
  }

  // The dup2 actions run in the child. The copies at 0, 1 and 2 do not carry close-on-exec, while
  // the original pipe descriptors close at exec. With mergeStderr, 1 and 2 share one pipe, which
  // keeps the order of writes.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, opts.input ? inR.fd : devNull.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, opts.mergeStderr ? outW.fd : errW.fd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  // The server blocks its termination signals and ignores SIGPIPE; both
  // would otherwise pass on to the program.
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Process group 0 makes the child's pid its group id, so kill(-pid) below reaches the program
  // and everything it starts that stays in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_USEVFORK);

  // posix_spawn takes char* const[], hence the const_cast; argv outlives the call. The trailing
  // nullptr ends the list.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, so strerror is given rc.
  int rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = "fork/exec " + *program + ": " + std::strerror(rc);
    return res;
  }
  res.started = true;
  // The child's ends must be closed here in the parent. While the parent still holds outW or errW,
  // reads never see end of file and the loop would only stop at the time-out.
  inR.Close();
  outW.Close();
  errW.Close();
  devNull.Close();

  const auto until = Clock::now() + opts.timeout;
  std::size_t written = 0;
  // Non-blocking writes let one poll loop serve input and output together. A blocking write of a
  // large input could stall while the program waits for its own output to be read.
  if (inW.fd >= 0) ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);
  // An empty input closes stdin at once, so the program reads end of file immediately.
  if (inW.fd >= 0 && opts.input->empty()) inW.Close();

  char buf[65536];
  bool killed = false;
  // Each pass rebuilds the poll set from the descriptors still open. The index variables map poll
  // results back, with -1 for a stream that is not polled.
  while (outR.fd >= 0 || errR.fd >= 0 || inW.fd >= 0) {
    if (Clock::now() >= until) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outR.fd >= 0) { outIdx = n; fds[n++] = {outR.fd, POLLIN, 0}; }
    if (errR.fd >= 0) { errIdx = n; fds[n++] = {errR.fd, POLLIN, 0}; }
    if (inW.fd >= 0) { inIdx = n; fds[n++] = {inW.fd, POLLOUT, 0}; }
    int pr = ::poll(fds, n, RemainingMs(until));
    if (pr < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);
      killed = true;
      res.error = std::string("poll: ") + std::strerror(errno);
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& to) {
      // POLLHUP and POLLERR also lead to a read, so a closed writer shows up as a read of 0 and
      // the descriptor is closed. EINTR and EAGAIN leave it open for the next pass. Any other
      // error closes it.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        Append(to, buf, static_cast<std::size_t>(got), opts.maxOutput, res.truncated);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Close();
      }
    };
    drain(outIdx, outR, res.out);
    drain(errIdx, errR, res.err);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The write starts at offset `written`, and a partial write just advances it.
      ssize_t put = ::write(inW.fd, opts.input->data() + written, opts.input->size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // A program that stops reading its input gets the rest dropped.
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written >= opts.input->size()) inW.Close();
    }
  }

  // Output is closed; the program may still be running (it closed its
  // output, or left a child holding it). Wait for it until the time-out.
  int status = 0;
  while (true) {
    // After a kill the wait blocks, since SIGKILL will end the child. Otherwise WNOHANG polls
    // every 2 ms so the deadline is still enforced after the output pipes close.
    pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      res.error = std::string("wait: ") + std::strerror(errno);
      return res;
    }
    if (w == 0) {
      // The child is still running past the deadline: kill its group, and the next pass uses a
      // blocking wait.
      if (Clock::now() >= until) {
        ::kill(-pid, SIGKILL);
        killed = true;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (killed) {
    // timedOut is set only when no earlier error, such as a failed poll, caused the kill, so a
    // poll failure keeps its own message.
    res.timedOut = res.error.empty();
    if (res.timedOut) res.error = "signal: killed (timed out)";
    if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    return res;
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) res.error = "exit status " + std::to_string(res.exitCode);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
    res.error = std::string("signal: ") + ::strsignal(res.signal);
  }
  return res;
}

}  // namespace util
