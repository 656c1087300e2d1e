/*
 * Runs the built server as a child process for black-box tests and talks HTTP/1.1 to it over
 * loopback. ServerProcess builds the child's environment in its constructor, with a scratch
 * TempDir that holds the data directory, the captured logs and a bin directory of stub scripts
 * placed ahead on PATH. Start spawns the child and polls until its port accepts, and retries with
 * a new port when the one it picked was taken. Request and RawExchange each open one connection,
 * write, collect bytes with ReadAnswer and hand them to ParseResponse; CompleteLength reuses
 * ParseResponse on the head alone to decide when reading can stop. WaitExit reaps the exit status
 * once and caches it, and Stop, Running, Start and the destructor all consult that cache.
 */
#include "support/server_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TORVANE_BINARY
#error "TORVANE_BINARY must name the built server"
#endif

namespace tvtest {

namespace {

using Clock = std::chrono::steady_clock;

// A socket descriptor closed on every exit path.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  // Closing on destruction, with copying deleted, means each descriptor is closed exactly once,
  // including when a throw leaves FreePort early.
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Takes the port in host order and converts it; port 0 lets the kernel choose at bind time, which
// FreePort relies on.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Splits milliseconds into seconds and microseconds, so 1500 ms gives tv_sec 1 and tv_usec 500000;
// a send or recv that waits longer then fails instead of blocking, which ends the loops in SendAll
// and ReadAnswer.
void SetTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connected socket or -1.
int Connect(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd, timeout);
  int one = 1;
  // Disables Nagle coalescing so a small request is written to the wire at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that would
// kill the test process; partial writes continue from where they stopped.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips spaces and tabs at both ends and a trailing carriage return, so a value such as "  42\r"
// becomes "42".
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Accepts only 1 to 12 decimal digits, so stoull cannot throw or overflow: "42" gives 42, while
// "", "-1" or " 4 2" give nullopt, which callers treat as a body that runs to the end of the
// connection.
std::optional<size_t> ContentLength(const HttpResponse& r) {
  std::string cl = r.Header("Content-Length");
  if (cl.empty() || cl.find_first_not_of("0123456789") != std::string::npos || cl.size() > 12)
    return std::nullopt;
  return static_cast<size_t>(std::stoull(cl));
}

// When the bytes so far hold a complete answer, its total length.
std::optional<size_t> CompleteLength(const std::string& raw) {
  // Example: a blank line found at end = 100 with Content-Length 20 is complete once raw holds at
  // least 124 bytes, and 124 is returned. Informational, 204 and 304 answers carry no body, so the
  // head length is the whole answer.
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpResponse head = ParseResponse(raw.substr(0, end + 4));
  if (head.status == 0) return std::nullopt;
  if (head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200))
    return end + 4;
  auto n = ContentLength(head);
  if (!n) return std::nullopt;  // read to the end
  if (raw.size() >= end + 4 + *n) return end + 4 + *n;
  return std::nullopt;
}

// Reads until the peer closes, an error or timeout, or (when stopAtComplete)
// a complete answer has arrived.
std::string ReadAnswer(int fd, bool stopAtComplete) {
  // Stops when recv returns 0 (the peer closed) or fails, including by the receive timeout; with
  // stopAtComplete the head is reparsed after every chunk until the answer is complete.
  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (stopAtComplete && CompleteLength(raw)) break;
  }
  return raw;
}

// Lets Request send "Content-Length: 0" for an empty POST, PUT or PATCH, which a server may
// otherwise wait on.
bool MethodHasBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

// ---- TempDir ----

TempDir::TempDir(std::string_view prefix) {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) +
                     "-XXXXXX";
  // mkdtemp overwrites the six trailing X characters in place, so it needs a writable
  // NUL-terminated copy of the template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  path_ = buf.data();
}

// Only error_code overloads are used, so a failure to clean up is ignored rather than thrown from
// a destructor. Owner permissions are added back to each directory first, because removing entries
// needs write and search permission on the directory that holds them.
TempDir::~TempDir() {
  std::error_code ec;
  // Directories a test made read-only must still go away.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// Joins text without normalising it, so a name with a leading slash yields a double slash.
std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Example: "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"} and "" gives none; a carriage
// return before a newline is kept in the line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The socket closes when s leaves scope, so the returned port is free again but unreserved;
// another process may bind it before the server does, which Start handles.
int FreePort() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
  sockaddr_in a = Loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("bind: " + std::string(strerror(errno)));
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("getsockname: " + std::string(strerror(errno)));
  return ntohs(a.sin_port);
}

// Each probe opens and closes a real connection, which the server sees as a client that sent
// nothing.
bool PortAccepts(int port) {
  int fd = Connect(port, 1s);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---- HTTP ----

std::string HttpResponse::Header(std::string_view name) const {
  // Returns the first matching header; later duplicates are reachable only through headers.
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (IEquals(h.first, name)) return true;
  return false;
}

// With exceptions disabled, invalid JSON yields a discarded value instead of throwing, so callers
// test is_object before use.
nlohmann::json HttpResponse::Json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string HttpResponse::Error() const {
  auto j = Json();
  if (j.is_object() && j.contains("error") && j["error"].is_string())
    return j["error"].get<std::string>();
  return {};
}

// status stays 0 when there is no blank line, the text does not start with "HTTP/", the status
// line has no space or fewer than three characters after it, or those characters are not a number.
// Example: "HTTP/1.1 200 OK" has its space at 8, so the code is read from the three characters at
// 9.
HttpResponse ParseResponse(std::string raw) {
  HttpResponse r;
  r.raw = std::move(raw);
  std::string_view s = r.raw;
  size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos || s.substr(0, 5) != "HTTP/") return r;
  std::string_view head = s.substr(0, end);
  size_t eol = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, eol));
  size_t sp = r.statusLine.find(' ');
  if (sp == std::string::npos || r.statusLine.size() < sp + 4) return r;
  try {
    r.status = std::stoi(r.statusLine.substr(sp + 1, 3));
  } catch (...) {
    r.status = 0;
    return r;
  }
  // Each round drops the previous line and its CRLF; the last header line is handled when find
  // returns npos, and lines without a colon are skipped.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  std::string_view body = s.substr(end + 4);
  // The body is cut to Content-Length when one is given; otherwise every byte after the head is
  // kept, including bytes of a later answer.
  if (auto n = ContentLength(r)) body = body.substr(0, *n);
  r.body = std::string(body);
  return r;
}

// Host, Connection: close and Content-Length come first; caller headers follow, so a header with
// the same name is sent twice. Connection: close makes the server end the connection, which bounds
// the read when no length is announced.
HttpResponse Request(int port, std::string_view method, std::string_view target,
                     std::string_view body, const Headers& headers, ClientOptions opts) {
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  req.append("Connection: close\r\n");
  if (!body.empty() || MethodHasBody(method))
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  req.append("\r\n");
  req.append(body);

  Socket s(Connect(port, opts.timeout));
  // A failed connect yields a default response with status 0.
  if (s.get() < 0) return {};
  // A failed write is not reported; whatever the server answered before closing is still read and
  // parsed.
  SendAll(s.get(), req);
  return ParseResponse(ReadAnswer(s.get(), /*stopAtComplete=*/true));
}

HttpResponse RequestJson(int port, std::string_view method, std::string_view target,
                         const nlohmann::json& body, const Headers& headers) {
  Headers all = headers;
  all.emplace_back("Content-Type", "application/json");
  return Request(port, method, target, body.dump(), all);
}

Headers Bearer(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)}};
}

// Reading continues to close or timeout rather than stopping at the first complete answer, so raw
// also holds any further answers to pipelined requests; the half-close lets a server that waits
// for more input see end of stream.
HttpResponse RawExchange(int port, std::string_view bytes, bool halfClose, ClientOptions opts) {
  Socket s(Connect(port, opts.timeout));
  if (s.get() < 0) return {};
  // The server may answer and close before everything is written (a body
  // over its limit); what it sent is still read below.
  SendAll(s.get(), bytes);
  if (halfClose) ::shutdown(s.get(), SHUT_WR);
  return ParseResponse(ReadAnswer(s.get(), /*stopAtComplete=*/false));
}

std::string Login(int port, std::string_view user, std::string_view password) {
  // The nested braces build a JSON object with username and password fields.
  auto r = RequestJson(port, "POST", "/api/login",
                       {{"username", std::string(user)}, {"password", std::string(password)}});
  auto j = r.Json();
  if (r.status != 200 || !j.is_object() || !j.contains("token") || !j["token"].is_string()) {
    ADD_FAILURE() << "login as " << user << " failed: " << r.status << " " << r.body;
    return {};
  }
  return j["token"].get<std::string>();
}

// ---- ServerProcess ----

const char* ServerBinary() { return TORVANE_BINARY; }

// Defaults are filled first and overrides applied over them, so an override replaces a value and a
// nullopt removes it. autoPort_ is decided from the overrides alone, so naming PORT in any form
// disables the retry in Start.
ServerProcess::ServerProcess(Env overrides) : work_("torvane-server") {
  env_["JWT_SECRET"] = "test-secret";
  env_["ADMIN_PASSWORD"] = "Admin123!";
  env_["DATA_DIR"] = work_.Join("data");
  env_["HOST"] = "127.0.0.1";
  env_["RATE_LIMIT_PER_MIN"] = "100000";
  autoPort_ = !overrides.count("PORT");
  if (autoPort_) env_["PORT"] = std::to_string(FreePort());
  for (auto& [k, v] : overrides) {
    if (v)
      env_[k] = *v;
    else
      env_.erase(k);
  }
  // port_ comes from the final environment; a removed or non-numeric PORT leaves 0, which
  // WaitReady reports as a failure.
  if (auto it = env_.find("PORT"); it != env_.end()) {
    try {
      port_ = std::stoi(it->second);
    } catch (...) {
      port_ = 0;
    }
  }
  stderrPath_ = work_.Join("stderr.log");
  stdoutPath_ = work_.Join("stdout.log");
  // Naming PATH in the overrides, even as nullopt, stops the bin directory from being prepended in
  // Spawn.
  pathOverridden_ = overrides.count("PATH") > 0;
  std::filesystem::create_directory(work_.Join("bin"));
  // iptables is stubbed by default so the server's calls are recorded instead of changing the
  // host's firewall.
  StubCommand("iptables");
}

// The script appends its arguments, joined by spaces, as one line to <name>.calls and then runs
// shellBody; the inner scope closes the stream so the file is complete before chmod makes it
// executable.
void ServerProcess::StubCommand(const std::string& name, const std::string& shellBody) {
  const std::string path = work_.Join("bin/" + name);
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$*\" >> '" << work_.Join(name + ".calls") << "'\n"
        << shellBody << "\n";
  }
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> ServerProcess::CommandCalls(const std::string& name) const {
  // A stub that was never called has no calls file, so ReadFile gives "" and the result is empty.
  return SplitLines(ReadFile(work_.Join(name + ".calls")));
}

ServerProcess::~ServerProcess() {
  // A child already reaped by WaitExit is not signalled again; otherwise it is killed and waited
  // for, retrying on EINTR, so no zombie is left.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<std::string> ServerProcess::EnvValue(const std::string& name) const {
  auto it = env_.find(name);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

::testing::AssertionResult ServerProcess::Spawn() {
  // vars owns the strings that envp points into, so it must outlive posix_spawn below.
  if (pid_ > 0) return ::testing::AssertionFailure() << "already spawned";
  std::vector<std::string> vars;
  if (!pathOverridden_) {
    const char* path = std::getenv("PATH");
    vars.push_back("PATH=" + work_.Join("bin") + ":" +
                   (path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
  }
  // A PATH in env_ is passed only when the caller overrode it; otherwise the composed PATH above
  // is the one the child sees.
  for (auto& [k, v] : env_)
    if (k != "PATH" || pathOverridden_) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string bin = ServerBinary();
  std::vector<char*> argv = {bin.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input reads from /dev/null; the logs are truncated on every spawn, so after a retry
  // in Start they hold only the last attempt.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The child's working directory is WorkDir(); this is the glibc non-portable extension of
  // posix_spawn.
  posix_spawn_file_actions_addchdir_np(&fa, work_.path().c_str());

  // The child starts with default dispositions and an empty signal mask,
  // whatever the test runner has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, bin.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return ::testing::AssertionFailure() << "posix_spawn " << bin << ": " << strerror(rc);
  pid_ = pid;
  // Clears the exit status cached from an earlier child of this object.
  status_.reset();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServerProcess::WaitReady(std::chrono::milliseconds timeout) {
  // Each round checks for an exit first, so a server that dies reports its standard error at once
  // instead of waiting out the timeout; probes repeat every 10 ms.
  if (pid_ <= 0) return ::testing::AssertionFailure() << "not spawned";
  if (port_ <= 0) return ::testing::AssertionFailure() << "no numeric PORT to wait for";
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (auto st = WaitExit(0ms))
      return ::testing::AssertionFailure()
             << "server exited with status " << *st << " before listening; stderr:\n"
             << Stderr();
    if (PortAccepts(port_)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure() << "server did not listen on port " << port_ << " within "
                                       << timeout.count() << " ms; stderr:\n"
                                       << Stderr();
}

::testing::AssertionResult ServerProcess::Start(std::chrono::milliseconds timeout) {
  // At most three spawns (attempts 0 to 2). A retry happens only when the port was picked here,
  // the child has exited (status_ is set by the WaitExit inside WaitReady) and its standard error
  // says the address was in use; the exited child is already reaped, so pid_ can simply be reset.
  for (int attempt = 0;; ++attempt) {
    auto r = Spawn();
    if (!r) return r;
    r = WaitReady(timeout);
    // A port picked here may be taken by someone else before the server
    // binds it; pick another one and try again.
    if (r || !autoPort_ || attempt == 2 || !status_ ||
        Stderr().find("address already in use") == std::string::npos)
      return r;
    pid_ = -1;
    status_.reset();
    port_ = FreePort();
    env_["PORT"] = std::to_string(port_);
  }
}

std::optional<ExitStatus> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A cached status is returned without calling waitpid, since the pid of a reaped child must not
  // be waited on again.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto until = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Example: exit(3) gives 3, death by SIGTERM gives -15, and any other reported state gives
      // -1000.
      if (WIFEXITED(st))
        status_ = WEXITSTATUS(st);
      else if (WIFSIGNALED(st))
        status_ = -WTERMSIG(st);
      else
        status_ = -1000;
      return status_;
    }
    // A timeout of 0 checks exactly once; otherwise the child is polled every 5 ms until the
    // deadline, and a waitpid error other than EINTR gives up.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Checks without blocking and caches the status if the child has just ended.
bool ServerProcess::Running() { return pid_ > 0 && !WaitExit(0ms); }

ExitStatus ServerProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  // Returns -1000 when nothing was spawned, and the cached status without signalling when the
  // child already ended.
  if (pid_ <= 0) return -1000;
  if (status_) return *status_;
  ::kill(pid_, sig);
  if (auto st = WaitExit(timeout)) return *st;
  // A child that ignores the signal is recorded as a test failure, then killed and given ten
  // seconds to be reaped.
  ADD_FAILURE() << "server did not exit within " << timeout.count() << " ms of signal " << sig
                << "; killing it";
  ::kill(pid_, SIGKILL);
  return WaitExit(10s).value_or(-1000);
}

std::string ServerProcess::Stderr() const { return ReadFile(stderrPath_); }

// Rereads the whole log every 10 ms and checks at least once, even with a zero timeout.
bool ServerProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  auto until = Clock::now() + timeout;
  for (;;) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace tvtest
