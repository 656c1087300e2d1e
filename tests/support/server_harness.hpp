#pragma once
// Black-box helpers: a scratch directory, the built server as a child
// process with a controlled environment, and a small blocking HTTP/1.1
// client over loopback.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvtest {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "torvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Splits text into lines (without the line ends); no empty last line.
std::vector<std::string> SplitLines(std::string_view text);

// A loopback TCP port that was free a moment ago (bound to port 0, then closed).
int FreePort();
// True when something accepts a TCP connection on 127.0.0.1:port.
bool PortAccepts(int port);

// ---- HTTP client ----

struct HttpResponse {
  int status = 0;  // 0 when no parsable answer arrived
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string raw;  // every byte received

  // First value of the header, compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json Json() const;
  // The "error" text of a JSON error body, "" otherwise.
  std::string Error() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  std::chrono::milliseconds timeout = 10s;  // for connect, each send and each receive
};

// Sends one request (with Host, Connection: close and, when a body is given
// or the method usually carries one, Content-Length) and reads the answer
// until the server closes or the announced Content-Length has arrived.
// Headers given by the caller are sent after these, so they can add to them
// but not replace them; use RawExchange for anything unusual.
HttpResponse Request(int port, std::string_view method, std::string_view target,
                     std::string_view body = {}, const Headers& headers = {},
                     ClientOptions opts = {});

// Convenience: JSON body with Content-Type: application/json.
HttpResponse RequestJson(int port, std::string_view method, std::string_view target,
                         const nlohmann::json& body, const Headers& headers = {});

// "Authorization: Bearer <token>".
Headers Bearer(std::string_view token);

// Writes the bytes as they are (a failed write stops writing, the answer is
// still read), optionally half-closes, then reads until the server closes or
// the timeout passes. Returns whatever arrived, parsed as far as possible.
HttpResponse RawExchange(int port, std::string_view bytes, bool halfClose = false,
                         ClientOptions opts = {});

// Parses an HTTP/1.x answer from raw bytes (Content-Length or to the end).
HttpResponse ParseResponse(std::string raw);

// POST /api/login; the token, or "" (with a test failure recorded) on failure.
std::string Login(int port, std::string_view user, std::string_view password);

// ---- the server process ----

// Environment for the child: a variable mapped to nullopt is left unset.
using Env = std::map<std::string, std::optional<std::string>>;

// Exit status as returned by WaitExit/Stop: the exit code for a normal exit,
// minus the signal number when the process was killed by a signal.
using ExitStatus = int;

class ServerProcess {
 public:
  // The child starts from an empty environment plus PATH and these defaults,
  // each of which `overrides` may replace or remove (nullopt):
  //   JWT_SECRET=test-secret  ADMIN_PASSWORD=Admin123!  DATA_DIR=<WorkDir()>/data
  //   HOST=127.0.0.1  PORT=<FreePort()>  RATE_LIMIT_PER_MIN=100000
  // Its working directory is WorkDir(), a private scratch directory that also
  // holds the captured standard error and output.
  //
  // Unless `overrides` sets PATH, WorkDir()/bin comes first on the child's
  // PATH and holds stand-ins for commands that would change the host:
  // `iptables` records its arguments (one line per call, see CommandCalls)
  // and succeeds without output. StubCommand replaces or adds stand-ins.
  explicit ServerProcess(Env overrides = {});
  ServerProcess(std::initializer_list<Env::value_type> overrides) : ServerProcess(Env(overrides)) {}
  ~ServerProcess();  // SIGKILLs the child if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Spawn, then wait until the port accepts connections. Fails (with the
  // captured standard error) when the process exits first or the wait passes.
  // When the port was picked here and turns out to be taken meanwhile, it
  // picks another one and tries again (port() tells the one in use).
  ::testing::AssertionResult Start(std::chrono::milliseconds timeout = 10s);
  // Only starts the process.
  ::testing::AssertionResult Spawn();
  ::testing::AssertionResult WaitReady(std::chrono::milliseconds timeout = 10s);

  // Sends the signal and waits for the exit (SIGKILL after `timeout`).
  ExitStatus Stop(int sig = SIGTERM, std::chrono::milliseconds timeout = 10s);
  // The exit status once the process has ended, nullopt when still running
  // after the timeout.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Value the child sees for the variable (nullopt when unset).
  std::optional<std::string> EnvValue(const std::string& name) const;
  std::string DataDir() const { return EnvValue("DATA_DIR").value_or(""); }
  const std::string& WorkDir() const { return work_.path(); }
  // Everything the process has written to standard error so far.
  std::string Stderr() const;
  std::vector<std::string> StderrLines() const { return SplitLines(Stderr()); }
  // Polls until standard error contains the text.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = 5s) const;

  // Installs WorkDir()/bin/<name> as a /bin/sh script with this body (run
  // after a line that appends "$*" to WorkDir()/<name>.calls). Call before Spawn.
  void StubCommand(const std::string& name, const std::string& shellBody = "exit 0");
  // The argument lines a stand-in has recorded, oldest first.
  std::vector<std::string> CommandCalls(const std::string& name) const;

  // Shortcuts for this server.
  HttpResponse Get(std::string_view target, const Headers& headers = {}) const {
    return Request(port_, "GET", target, {}, headers);
  }
  std::string Login(std::string_view user = "admin", std::string_view password = "Admin123!") const {
    return tvtest::Login(port_, user, password);
  }

 private:
  TempDir work_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  bool pathOverridden_ = false;
  bool autoPort_ = false;
  std::string stderrPath_;
  std::string stdoutPath_;
};

// Path of the built server executable.
const char* ServerBinary();

}  // namespace tvtest
