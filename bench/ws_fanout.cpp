// WebSocket fan-out load: N reading metrics streams plus one client that
// completes the handshake and then never reads.
//
// Measures, over a fixed window:
//  - the server's CPU (utime+stime of the whole process) per broadcast,
//    optionally net of the idle per-second cost measured without clients;
//  - the gaps between consecutive messages on every reading client (they must
//    stay near 1 s even while one client is stalled);
//  - the spread of one broadcast's arrival across the reading clients;
//  - what the kernel and the server do with the stalled client (queued bytes,
//    send buffer, and whether the server dropped the connection).
//
// Build: g++ -O2 -std=c++20 bench/ws_fanout.cpp -o build/ws_fanout -lpthread
// Usage: ws_fanout --port P --token T --pid SERVER_PID [--host 127.0.0.1]
//                  [--clients 200] [--seconds 40] [--idle-us-per-s X]
//                  [--rcvbuf 4096]
// Prints a human-readable report and, for scripts, lines "RESULT key=value".
//
// bench/CMakeLists.txt compiles every bench/*.cpp into the micro-benchmark
// binary, whose main() comes from Google Benchmark. That build puts src/ on
// the include path and the direct g++ command above does not, so inside it
// this file compiles to nothing.
#if !__has_include("metrics/collector.hpp")

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>  // before Boost.Asio, whose coroutine header needs std::exchange
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Run settings taken from the command line. idleUsPerSec is the server's CPU cost per second with
// no clients, subtracted to get the net per-broadcast figure. rcvbuf is the SO_RCVBUF the stalled
// client asks for.
struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::string token;
  int pid = 0;
  int clients = 200;
  int seconds = 40;
  double idleUsPerSec = -1;  // negative: unknown
  int rcvbuf = 4096;
};

// Prints the message and usage, then exits with status 2. Being [[noreturn]], it lets next() call
// it without returning a value afterwards.
[[noreturn]] void Usage(const char* msg) {
  std::fprintf(stderr, "ws_fanout: %s\n", msg);
  std::fprintf(stderr,
               "usage: ws_fanout --port P --token T --pid SERVER_PID [--host H] [--clients N]\n"
               "                 [--seconds S] [--idle-us-per-s X] [--rcvbuf BYTES]\n");
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argv entry as the value and moves i past it, so "--port 8080" consumes
    // both entries. A flag at the very end exits through Usage.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    // atoi gives 0 for non-numbers, so "--pid abc" fails the required check below, and a clients
    // or seconds value of 0 is clamped to 1.
    if (a == "--host") o.host = next();
    else if (a == "--port") o.port = next();
    else if (a == "--token") o.token = next();
    else if (a == "--pid") o.pid = std::atoi(next().c_str());
    else if (a == "--clients") o.clients = std::atoi(next().c_str());
    else if (a == "--seconds") o.seconds = std::atoi(next().c_str());
    else if (a == "--idle-us-per-s") o.idleUsPerSec = std::atof(next().c_str());
    else if (a == "--rcvbuf") o.rcvbuf = std::atoi(next().c_str());
    else Usage(("unknown argument " + a).c_str());
  }
  if (o.port.empty() || o.token.empty() || o.pid <= 0) Usage("--port, --token and --pid are required");
  // Keep every run bounded whatever is asked.
  o.clients = std::clamp(o.clients, 1, 1000);
  // Clamped to between 1 and 600 seconds for the measurement window.
  o.seconds = std::clamp(o.seconds, 1, 600);
  return o;
}

// utime and stime of a process or thread, in clock ticks, from a stat file.
std::optional<std::pair<unsigned long long, unsigned long long>> CpuSplit(const std::string& statPath) {
  std::ifstream f(statPath);
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // The command name sits in parentheses and may contain spaces or ')', so parsing starts after
  // the last ')'. close + 2 also skips the space that follows it.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at field 3 (state); utime is 14, stime 15.
  for (int n = 3; n <= 15 && (rest >> field); ++n) {
    // The first token after the name is field 3 (state), so the 12th token read is utime and the
    // 13th is stime. A shorter line leaves either value at 0.
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::make_pair(utime, stime);
}

// utime + stime, in clock ticks.
std::optional<unsigned long long> CpuTicks(const std::string& statPath) {
  // Fails only when the file cannot be read or has no ')'.
  auto s = CpuSplit(statPath);
  if (!s) return std::nullopt;
  return s->first + s->second;
}

// Maps each thread id under /proc/PID/task to its utime + stime. A thread whose stat cannot be
// read is left out, and an unreadable task directory yields an empty map.
std::map<int, unsigned long long> ThreadTicks(int pid) {
  std::map<int, unsigned long long> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    int tid = std::atoi(e.path().filename().c_str());
    if (tid <= 0) continue;
    if (auto t = CpuTicks(e.path().string() + "/stat")) out[tid] = *t;
  }
  return out;
}

// Linear interpolation between neighbouring ranks. For {10, 20, 30, 40} and q = 0.5: pos = 1.5, lo
// = 1, hi = 2, frac = 0.5, giving 25. q = 0 gives the minimum, q = 1 the maximum and an empty
// input 0. v is taken by value, so sorting leaves the caller's vector alone.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(pos);
  size_t hi = std::min(lo + 1, v.size() - 1);
  double frac = pos - static_cast<double>(lo);
  return v[lo] * (1 - frac) + v[hi] * frac;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- reading clients ----

struct Arrival {
  // The receive time plus a hash of the message text. Equal hashes on different readers are
  // treated as the same broadcast when spreads are computed.
  Clock::time_point at;
  size_t hash;
};

// One WebSocket metrics client on the shared io_context. Each handler keeps a shared_ptr to it, so
// it outlives pending operations. It must be created with make_shared, since Start calls
// shared_from_this.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(net::io_context& io, std::string host, std::string port, std::string target)
      : ws_(io), resolver_(io), host_(std::move(host)), port_(std::move(port)), target_(std::move(target)) {
    arrivals_.reserve(128);
  }

  void Start() {
    // Runs resolve, connect, handshake and then the Read loop in sequence. An error at any step
    // goes to Failed and ends the chain. The Host header is host:port.
    resolver_.async_resolve(host_, port_, [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return self->Failed("resolve", ec);
      net::async_connect(beast::get_lowest_layer(self->ws_), r,
                         [self](beast::error_code ec, const tcp::endpoint&) {
                           if (ec) return self->Failed("connect", ec);
                           self->ws_.async_handshake(self->host_ + ":" + self->port_, self->target_,
                                                     [self](beast::error_code ec) {
                                                       if (ec) return self->Failed("handshake", ec);
                                                       // The first-message latency is measured from this
                                                       // handshake time.
                                                       self->openedAt_ = Clock::now();
                                                       self->open_ = true;
                                                       self->Read();
                                                     });
                         });
    });
  }

  // stopping_ is set before the socket is closed, so the read that the close aborts is not
  // recorded as a failure. main posts Stop to the io thread, the same thread the handlers run on.
  void Stop() {
    stopping_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  // These flags are written on the io thread. main reads them through a posted task while that
  // thread runs, and directly once it has been joined.
  bool open() const { return open_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  Clock::time_point openedAt() const { return openedAt_; }
  const std::vector<Arrival>& arrivals() const { return arrivals_; }
  std::optional<Clock::time_point> failedAt() const { return failedAt_; }

 private:
  // Re-arms itself after each message. The buffer is fully consumed each time, so every Arrival
  // hashes exactly one message's text.
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Failed("read", ec);
      auto data = self->buf_.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      self->arrivals_.push_back({Clock::now(), std::hash<std::string_view>{}(text)});
      self->bytes_ += text.size();
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }

  // A failure after Stop is ignored. Otherwise the time and error are recorded, and the chain that
  // called it ends without re-arming.
  void Failed(const char* what, beast::error_code ec) {
    if (stopping_) return;
    failed_ = true;
    failedAt_ = Clock::now();
    error_ = std::string(what) + ": " + ec.message();
  }

 public:
  // Total payload bytes received, summed by main to get the average message size.
  size_t bytes_ = 0;

 private:
  websocket::stream<tcp::socket> ws_;
  tcp::resolver resolver_;
  beast::flat_buffer buf_;
  std::string host_, port_, target_;
  std::vector<Arrival> arrivals_;
  Clock::time_point openedAt_{};
  std::optional<Clock::time_point> failedAt_;
  bool open_ = false;
  bool failed_ = false;
  bool stopping_ = false;
  std::string error_;
};

// ---- the client that never reads ----

struct TcpRow {
  // state keeps the kernel's number from /proc/net/tcp, where 1 is ESTABLISHED in TcpStateName's
  // table. found stays false when no row matched.
  int state = -1;
  unsigned long txQueue = 0, rxQueue = 0;
  unsigned long inode = 0;
  bool found = false;
};

// The /proc/net/tcp row for local port `lport` talking to remote port `rport`.
TcpRow FindTcpRow(unsigned lport, unsigned rport) {
  // Reads only the IPv4 table and returns the first row whose local and remote ports match. Ports
  // are hex after the ':', so "xxxxxxxx:1F90" is port 8080.
  TcpRow row;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
    in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    auto portOf = [](const std::string& a) {
      auto c = a.find(':');
      return c == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(a.substr(c + 1), nullptr, 16));
    };
    if (portOf(local) != lport || portOf(remote) != rport) continue;
    row.found = true;
    row.state = static_cast<int>(std::stoul(st, nullptr, 16));
    // tx_queue:rx_queue, both in hex: "00000010:00000000" gives 16 unsent bytes and 0 unread.
    auto c = queues.find(':');
    row.txQueue = std::stoul(queues.substr(0, c), nullptr, 16);
    row.rxQueue = std::stoul(queues.substr(c + 1), nullptr, 16);
    // The inode is decimal. A value of 0 means no process holds the socket any more, which Poll
    // treats as closed.
    row.inode = std::stoul(inode);
    return row;
  }
  return row;
}

// Indexed by the kernel's state numbers 1 to 11. 0 and out-of-range values give "?".
const char* TcpStateName(int s) {
  static const char* names[] = {"?",          "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
                                "TIME_WAIT",  "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",   "CLOSING"};
  return s >= 0 && s < 12 ? names[s] : "?";
}

// Memory figures of the server's side of the stalled connection, from ss:
// wmem_queued (w) and the send buffer size (tb).
struct SkMem {
  // Both figures stay at -1 when ss cannot run or its output lacks them.
  long w = -1, tb = -1;
  std::string raw;
};

// Runs ss on the server's side of the connection (source port is the server port, destination port
// the client's). -m adds socket memory and -H drops the header. All output goes into raw and is
// parsed from there.
SkMem ServerSkMem(unsigned serverPort, unsigned clientPort) {
  SkMem m;
  std::string cmd = "ss -tmnH state all '( sport = :" + std::to_string(serverPort) +
                    " and dport = :" + std::to_string(clientPort) + " )' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return m;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, p)) m.raw += buf;
  pclose(p);
  // Reads the number right after a key in ss's skmem list. For example,
  // "skmem:(r0,rb131072,t0,tb46080,f0,w512,...)" gives tb 46080 and w 512.
  auto grab = [&](const char* key) -> long {
    auto k = m.raw.find(key);
    if (k == std::string::npos) return -1;
    return std::strtol(m.raw.c_str() + k + std::strlen(key), nullptr, 10);
  };
  m.tb = grab(",tb");
  m.w = grab(",w");
  return m;
}

// A client on a plain socket that performs the WebSocket upgrade by hand and never reads
// afterwards. Poll samples both ends each second, and Drain reads what is left at the end. main
// reads its fields directly.
class Stalled {
 public:
  bool Connect(const Options& o) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Err("socket");
    // Set before connecting so the advertised window starts small.
    if (o.rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
    // The value read back is what the kernel actually applied, which on Linux is typically twice
    // the request.
    int got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &got, &len);
    rcvbuf_ = got;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(o.port)));
    if (::inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1) return Err("address");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Err("connect");
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &ml);
    // The local port is what identifies this connection in /proc/net/tcp and in the ss filter.
    localPort_ = ntohs(me.sin_port);
    serverPort_ = static_cast<unsigned>(std::stoi(o.port));

    // The upgrade request targets the same path and token as the readers.
    std::string req = "GET /api/metrics/ws?token=" + o.token + " HTTP/1.1\r\nHost: " + o.host + ":" + o.port +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // A send that writes only part of the request counts as a failure.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return Err("send");
    // Read the response head one byte at a time so nothing past it is consumed.
    std::string head;
    // A 5 s receive timeout bounds the handshake: on timeout recv returns -1 and the handshake
    // read fails.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reading stops at the blank line ending the head, or at 4096 bytes.
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
      char c;
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n <= 0) return Err("handshake read");
      head.push_back(c);
    }
    // Only a response head that starts with status 101 counts as an accepted upgrade.
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      error_ = "handshake refused: " + head.substr(0, head.find("\r\n"));
      return false;
    }
    openedAt_ = Clock::now();
    return true;
  }

  // Polled once a second; notes when the server's side stops being an open,
  // owned socket.
  void Poll() {
    // The server's row is the one whose local port is the server port and whose remote port is
    // ours.
    TcpRow srv = FindTcpRow(serverPort_, localPort_);
    TcpRow cli = FindTcpRow(localPort_, serverPort_);
    lastSrv_ = srv;
    lastCli_ = cli;
    // The server side counts as closed when its row is gone, is no longer ESTABLISHED (1) or has
    // no owning inode. closedAt_ is set once, on the first poll that sees this, so it is accurate
    // to one second.
    bool serverClosed = !srv.found || srv.state != 1 || srv.inode == 0;
    if (serverClosed && !closedAt_) closedAt_ = Clock::now();
  }

  // After the window: reads whatever was queued, to see how the stream ends.
  void Drain() {
    // Each recv waits at most 300 ms, and the whole drain is capped at 5 s.
    timeval tv{0, 300 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        drained_ += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        ending_ = "EOF (server closed the connection)";
        return;
      }
      // A recv interrupted by a signal is retried. A timeout shows as EAGAIN or EWOULDBLOCK.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ending_ = "still open (no data, no EOF within 300 ms)";
        return;
      }
      ending_ = std::string("error: ") + std::strerror(errno);
      return;
    }
    // Reached only when data kept arriving for the full 5 s.
    ending_ = "still streaming after 5 s of reading";
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Records the errno text for the failed step and returns false, so Connect can return its result
  // directly.
  bool Err(const char* what) {
    error_ = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  // Read directly by main for the report.
  int fd_ = -1;
  int rcvbuf_ = 0;
  unsigned localPort_ = 0, serverPort_ = 0;
  Clock::time_point openedAt_{};
  std::optional<Clock::time_point> closedAt_;
  TcpRow lastSrv_, lastCli_;
  size_t drained_ = 0;
  std::string ending_;
  std::string error_;
};

}  // namespace

// Opens the readers and the stalled client, then samples the server's CPU and the stalled socket
// over the window. It stops the readers, drains the stalled client and prints the report followed
// by the RESULT lines.
int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  // Clock ticks per second, used to turn stat tick counts into time.
  const long hz = sysconf(_SC_CLK_TCK);
  const std::string target = "/api/metrics/ws?token=" + o.token;
  const std::string statPath = "/proc/" + std::to_string(o.pid) + "/stat";

  net::io_context io;
  // The guard keeps io.run from returning before any work has been posted.
  auto guard = net::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });

  std::vector<std::shared_ptr<Reader>> readers;
  readers.reserve(static_cast<size_t>(o.clients));
  auto connectStart = Clock::now();
  // Start is posted rather than called, so every Reader's state is only touched on the io thread.
  for (int i = 0; i < o.clients; ++i) {
    auto r = std::make_shared<Reader>(io, o.host, o.port, target);
    readers.push_back(r);
    net::post(io, [r] { r->Start(); });
  }
  // Wait (bounded) until every reader has its stream open or failed.
  auto openDeadline = Clock::now() + std::chrono::seconds(20);
  size_t opened = 0, failed = 0;
  // Checks every 50 ms, for at most 20 s. The counts are gathered on the io thread through a
  // posted task and a promise, since that thread writes the flags.
  while (Clock::now() < openDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::promise<std::pair<size_t, size_t>> p;
    auto fut = p.get_future();
    net::post(io, [&] {
      size_t a = 0, b = 0;
      for (auto& r : readers) {
        if (r->open()) ++a;
        if (r->failed()) ++b;
      }
      p.set_value({a, b});
    });
    std::tie(opened, failed) = fut.get();
    // Ends the wait once every reader has either opened or failed.
    if (opened + failed >= readers.size()) break;
  }
  double connectMs = Ms(Clock::now() - connectStart);
  std::printf("readers: %zu open, %zu failed, in %.0f ms\n", opened, failed, connectMs);

  Stalled stalled;
  bool stalledOk = stalled.Connect(o);
  if (stalledOk)
    std::printf("stalled client: handshake done, local port %u, SO_RCVBUF asked %d got %d; never reads from now on\n",
                stalled.localPort_, o.rcvbuf, stalled.rcvbuf_);
  else
    std::printf("stalled client: FAILED (%s)\n", stalled.error_.c_str());

  // Warm-up: let the first messages and the connection bursts settle.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // The process, thread and socket figures are read on both sides of the window, so each
  // difference covers only the window.
  auto split0 = CpuSplit(statPath);
  auto cpu0 = CpuTicks(statPath);
  auto thr0 = ThreadTicks(o.pid);
  auto t0 = Clock::now();
  SkMem mem0;
  if (stalledOk) {
    stalled.Poll();
    mem0 = ServerSkMem(stalled.serverPort_, stalled.localPort_);
  }
  // Sleeping until t0 + s + 1 keeps the polls on whole seconds from t0, with no drift from the
  // work done in between.
  for (int s = 0; s < o.seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s + 1));
    if (stalledOk) stalled.Poll();
  }
  auto t1 = Clock::now();
  auto cpu1 = CpuTicks(statPath);
  auto split1 = CpuSplit(statPath);
  auto thr1 = ThreadTicks(o.pid);
  SkMem mem1;
  if (stalledOk) mem1 = ServerSkMem(stalled.serverPort_, stalled.localPort_);

  // Stop the readers on their own thread, then let the io thread finish.
  {
    // main waits until every Stop has run before releasing the guard.
    std::promise<void> p;
    auto fut = p.get_future();
    net::post(io, [&] {
      for (auto& r : readers) r->Stop();
      p.set_value();
    });
    fut.get();
  }
  // With the guard released and io.stop called, run returns even if handlers are still pending,
  // and the thread can be joined.
  guard.reset();
  io.stop();
  ioThread.join();

  // The stalled client is drained only after the readers are stopped and the window's figures are
  // taken.
  if (stalledOk) {
    stalled.Drain();
    stalled.Close();
  }

  // ---- analysis ----
  double windowS = std::chrono::duration<double>(t1 - t0).count();
  std::vector<double> gaps;           // ms, every consecutive pair inside the window
  std::vector<double> perClientMax;   // ms
  std::vector<double> trailing;       // ms from the last message to the window's end
  std::vector<double> counts;         // messages per client in the window
  std::vector<double> firstMsgMs;     // handshake done -> first message
  // Counts readers that had opened and then lost their stream.
  size_t readersFailedDuring = 0;
  // The earliest and latest receipt of one broadcast (keyed by its hash), and how many readers saw
  // it.
  struct Spread {
    Clock::time_point lo, hi;
    size_t n = 0;
  };
  std::unordered_map<size_t, Spread> spreads;
  size_t bytes = 0, msgs = 0;
  // Readers that never opened contribute no figures at all.
  for (auto& r : readers) {
    if (!r->open()) continue;
    if (r->failed()) ++readersFailedDuring;
    const auto& a = r->arrivals();
    if (!a.empty()) firstMsgMs.push_back(Ms(a.front().at - r->openedAt()));
    std::optional<Clock::time_point> prev;
    double maxGap = 0;
    size_t n = 0;
    for (const auto& x : a) {
      // Only arrivals inside the window count. The first such arrival starts the gaps without
      // producing one.
      if (x.at < t0 || x.at > t1) continue;
      ++n;
      if (prev) {
        double g = Ms(x.at - *prev);
        gaps.push_back(g);
        maxGap = std::max(maxGap, g);
      }
      prev = x.at;
      auto& s = spreads[x.hash];
      // The first arrival of a hash sets both ends of its span.
      if (s.n == 0) s.lo = s.hi = x.at;
      s.lo = std::min(s.lo, x.at);
      s.hi = std::max(s.hi, x.at);
      ++s.n;
    }
    counts.push_back(static_cast<double>(n));
    perClientMax.push_back(maxGap);
    // A reader with no message in the window is given the whole window as trailing silence.
    trailing.push_back(prev ? Ms(t1 - *prev) : windowS * 1000);
    bytes += r->bytes_;
    // Both msgs and bytes_ count every arrival, including those outside the window, so their ratio
    // is the average message size.
    msgs += a.size();
  }
  std::vector<double> spreadMs;
  size_t fullBroadcasts = 0;
  for (auto& [h, s] : spreads) {
    // A broadcast counts as reaching everyone when at least as many readers saw it as stayed
    // healthy. For example, with 200 opened and 2 lost, it needs 198. Its spread is the time from
    // the first receipt to the last.
    if (s.n >= opened - readersFailedDuring && s.n > 0) {
      ++fullBroadcasts;
      spreadMs.push_back(Ms(s.hi - s.lo));
    }
  }
  // The number of broadcasts is the median count of messages per reader in the window, about 40
  // for a 40 s window.
  double broadcasts = Percentile(counts, 0.5);
  double avgMsgBytes = msgs ? static_cast<double>(bytes) / static_cast<double>(msgs) : 0;

  std::printf("\nwindow: %.1f s, broadcasts seen per reader (median): %.0f, distinct broadcasts reaching all: %zu\n",
              windowS, broadcasts, fullBroadcasts);
  std::printf("message size: %.0f bytes average\n", avgMsgBytes);
  std::printf("first message after handshake: median %.1f ms, max %.1f ms\n", Percentile(firstMsgMs, 0.5),
              Percentile(firstMsgMs, 1.0));
  std::printf("arrival gaps over %zu intervals: min %.0f ms, median %.0f ms, p99 %.0f ms, max %.0f ms\n",
              gaps.size(), Percentile(gaps, 0.0), Percentile(gaps, 0.5), Percentile(gaps, 0.99),
              Percentile(gaps, 1.0));
  std::printf("silence at window end: max %.0f ms; readers that lost their stream: %zu\n", Percentile(trailing, 1.0),
              readersFailedDuring);
  std::printf("one broadcast's spread across readers: median %.1f ms, max %.1f ms\n", Percentile(spreadMs, 0.5),
              Percentile(spreadMs, 1.0));

  double cpuUs = -1, perBroadcastUs = -1, netPerBroadcastUs = -1;
  // The CPU figures are computed only when both stat reads worked and at least one broadcast was
  // counted. Otherwise they stay at -1.
  if (cpu0 && cpu1 && broadcasts > 0) {
    // Ticks become microseconds: 250 ticks at hz 100 gives 2,500,000 µs.
    cpuUs = static_cast<double>(*cpu1 - *cpu0) * 1e6 / static_cast<double>(hz);
    perBroadcastUs = cpuUs / broadcasts;
    // Share of one core: 2.5 s of CPU over a 40 s window is 6.25 %.
    std::printf("server CPU over the window: %.0f ms (%.2f %% of one core)", cpuUs / 1000,
                cpuUs / 1e6 / windowS * 100);
    if (split0 && split1)
      std::printf(", user %llu ms, system %llu ms",
                  (split1->first - split0->first) * 1000 / static_cast<unsigned long long>(hz),
                  (split1->second - split0->second) * 1000 / static_cast<unsigned long long>(hz));
    std::printf("\n");
    // Divides by the number of open readers, at least 1.
    std::printf("server CPU per broadcast (all-in): %.0f us, %.2f us per reader\n", perBroadcastUs,
                perBroadcastUs / static_cast<double>(std::max<size_t>(opened, 1)));
    if (o.idleUsPerSec >= 0) {
      // The idle cost is scaled to the window before dividing. For example, 1,000 µs/s over 40 s
      // removes 40,000 µs.
      netPerBroadcastUs = (cpuUs - o.idleUsPerSec * windowS) / broadcasts;
      std::printf("server CPU per broadcast net of idle cost (%.0f us/s): %.0f us, %.2f us per reader\n",
                  o.idleUsPerSec, netPerBroadcastUs,
                  netPerBroadcastUs / static_cast<double>(std::max<size_t>(opened, 1)));
    }
  }
  // Which server threads spent it (the first thread listed is the main one).
  std::vector<std::pair<unsigned long long, int>> byThread;
  // A thread that started during the window counts from zero. A thread that exited before the
  // second read does not appear.
  for (auto& [tid, t] : thr1) {
    auto it = thr0.find(tid);
    unsigned long long d = t - (it == thr0.end() ? 0 : it->second);
    if (d > 0) byThread.push_back({d, tid});
  }
  // Reverse iterators sort by ticks from high to low. Ties go to the higher thread id first.
  std::sort(byThread.rbegin(), byThread.rend());
  std::printf("server threads with CPU in the window (tid: ms):");
  for (auto& [d, tid] : byThread) std::printf(" %d:%llu", tid, d * 1000 / static_cast<unsigned long long>(hz));
  std::printf("\n");

  std::string stalledVerdict = "n/a";
  double closedAfter = -1;
  if (stalledOk) {
    std::printf("\nstalled client, server side at window start: send-queue memory w=%ld B of send buffer tb=%ld B\n",
                mem0.w, mem0.tb);
    std::printf("stalled client, server side at window end:   w=%ld B of tb=%ld B; unsent bytes %lu; state %s%s\n",
                mem1.w, mem1.tb, stalled.lastSrv_.txQueue, TcpStateName(stalled.lastSrv_.state),
                stalled.lastSrv_.found && stalled.lastSrv_.inode == 0 ? " (orphaned: closed by the server)" : "");
    std::printf("stalled client, own side at window end: %lu bytes waiting unread in its receive buffer\n",
                stalled.lastCli_.rxQueue);
    if (stalled.closedAt_) {
      // Measured from the handshake, accurate to one poll second.
      closedAfter = std::chrono::duration<double>(*stalled.closedAt_ - stalled.openedAt_).count();
      stalledVerdict = "disconnected";
      std::printf("stalled client: DISCONNECTED by the server %.0f s after its handshake\n", closedAfter);
    } else {
      stalledVerdict = "still-connected";
      std::printf("stalled client: still connected after %.0f s\n",
                  std::chrono::duration<double>(t1 - stalled.openedAt_).count());
      // Once the client's small receive window is full, every broadcast
      // (payload plus a 2-4 byte frame header) stays in the server's send
      // buffer until that is full; only then does the server's queue hold messages, and it drops
      // the client once its oldest message has waited 30 s (or 4 MiB are queued).
      double sendRate = (avgMsgBytes + 4) * broadcasts / windowS;  // bytes/s
      // The estimate needs both ss figures from the window's end and a positive send rate.
      if (mem1.tb > 0 && mem1.w >= 0 && sendRate > 0) {
        double age = std::chrono::duration<double>(t1 - stalled.openedAt_).count();
        // Time until the send buffer is full: tb 2,626,560 minus w 626,560 at 2,000 B/s gives
        // 1,000 s.
        double toFull = static_cast<double>(mem1.tb - mem1.w) / sendRate;
        // Measured growth of the server's queued memory over the window. It is 0 when the start
        // figure is missing.
        double measured = mem0.w >= 0 ? static_cast<double>(mem1.w - mem0.w) / windowS : 0;
        std::printf("  send buffer use grew %.0f B/s in the window; at %.0f B/s of messages it is full in about\n"
                    "  %.0f s more, then the oldest queued message reaches the 30 s age limit and the server drops the\n"
                    "  client (estimate: %.0f min after connecting)\n",
                    measured, sendRate, toFull, (age + toFull + 30) / 60);
        // For example, a 42 s old connection with 1,000 s until full gives an estimate of 1,072 s.
        std::printf("RESULT stall_estimate_s=%.0f\n", age + toFull + 30);
      }
    }
    std::printf("stalled client, reading at the end: %zu bytes, then %s\n", stalled.drained_, stalled.ending_.c_str());
  }

  // Machine-readable lines. Figures that were not computed print as -1.
  std::printf("\nRESULT readers_open=%zu readers_failed=%zu readers_lost=%zu\n", opened, failed, readersFailedDuring);
  std::printf("RESULT window_s=%.1f broadcasts=%.0f msg_bytes=%.0f\n", windowS, broadcasts, avgMsgBytes);
  std::printf("RESULT gap_median_ms=%.0f gap_p99_ms=%.0f gap_max_ms=%.0f gap_min_ms=%.0f trailing_max_ms=%.0f\n",
              Percentile(gaps, 0.5), Percentile(gaps, 0.99), Percentile(gaps, 1.0), Percentile(gaps, 0.0),
              Percentile(trailing, 1.0));
  std::printf("RESULT spread_median_ms=%.1f spread_max_ms=%.1f first_msg_median_ms=%.1f\n", Percentile(spreadMs, 0.5),
              Percentile(spreadMs, 1.0), Percentile(firstMsgMs, 0.5));
  std::printf("RESULT cpu_per_broadcast_us=%.0f cpu_net_per_broadcast_us=%.0f\n", perBroadcastUs, netPerBroadcastUs);
  // These are printed even when the stalled client failed to connect; its fields then keep their
  // defaults (0, and -1 for the memory figures and closedAfter).
  std::printf("RESULT stalled=%s stalled_closed_after_s=%.0f stalled_server_unsent=%lu stalled_tb=%ld stalled_w=%ld\n",
              stalledVerdict.c_str(), closedAfter, stalled.lastSrv_.txQueue, mem1.tb, mem1.w);
  return 0;
}

#endif  // built directly, outside the CMake benchmark target
