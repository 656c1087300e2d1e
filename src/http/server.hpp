#pragma once
// The HTTP server: a couple of network threads run every socket; handlers
// that block run on worker pools, so a slow handler never stalls other
// connections or the live streams. Database routes and routes that wait on a
// peer or a program have separate pools, so the first never queue behind the
// second.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/worker_pool.hpp"

namespace http {

struct ServerOptions {
  size_t workers = 8;      // Dispatch::Worker handlers (database)
  size_t waitWorkers = 4;  // Dispatch::Wait handlers (mail servers, iptables, journalctl)
  // How long a client may take to send one request, head and body, counted
  // from its first byte (from the accept for a new connection).
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  // How long a kept-alive connection may stay silent between requests, and
  // how long writing one response may take.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // Open HTTP connections; above it new ones are closed at once. 0: the
  // share of the descriptor limit planned for connections.
  size_t maxConnections = 0;
  size_t maxHeaderFields = 100;
};

// A connection the server ends when its deadline passes. The deadline is a
// plain number a session sets as it goes; one sweep a fraction of a second
// apart ends the late ones, instead of a timer armed and cancelled around
// every read and write.
class TimedConnection {
 public:
  virtual ~TimedConnection() = default;
  // Ends the connection; called from the sweep, on a network thread.
  virtual void Expire() = 0;
  // Steady-clock nanoseconds; 0 means none.
  std::atomic<int64_t> deadline{0};
};

class Server {
 public:
  static constexpr size_t kMaxBodyBytes = 1 << 20;   // 1 MiB
  static constexpr size_t kMaxHeaderBytes = 16 << 10;

  Server(const Router& router, std::vector<Middleware> global, ServerOptions opts = {});
  ~Server();

  // Binds the listening socket; throws std::runtime_error("listen tcp ...: ...").
  void Listen(const std::string& host, const std::string& port);
  unsigned short Port() const;
  // Starts accepting on `threads` network threads and returns.
  void Start(int threads);
  void Stop();

  boost::asio::io_context& io() { return io_; }
  WorkerPool& workers() { return workers_; }
  WorkerPool& waitWorkers() { return waitWorkers_; }
  const Router& router() const { return router_; }
  const std::vector<Middleware>& global() const { return global_; }
  const ServerOptions& options() const { return opts_; }
  // HTTP connections open now (streams handed over to WebSocket not counted).
  size_t OpenConnections() const { return open_.load(std::memory_order_relaxed); }

  // Sessions under the deadline sweep, from their start to their end.
  void Track(const std::shared_ptr<TimedConnection>& c);
  void Forget(TimedConnection* c);

 private:
  void Accept();
  void Sweep();

  const Router& router_;
  std::vector<Middleware> global_;
  ServerOptions opts_;
  // Outlives the I/O context, whose pending handlers end the last sessions.
  std::atomic<size_t> open_{0};
  boost::asio::io_context io_;
  WorkerPool workers_;
  WorkerPool waitWorkers_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::mutex timedMu_;
  std::unordered_map<TimedConnection*, std::weak_ptr<TimedConnection>> timed_;
  std::unique_ptr<boost::asio::steady_timer> sweep_;
  std::chrono::milliseconds sweepEvery_{1000};
};

// Runs the request through middleware and routing; used by the server and by tests.
// Returns true when the handler must still run on a worker pool: `route`
// is then set (nullptr for the no-route handler) and the caller runs RunHandler.
bool RunFront(const Server& srv, Request& req, Response& res, const Route** route);
void RunHandler(const Route* route, const Handler& h, Request& req, Response& res);

// The path part of a request target as the client sent it (absolute-form
// targets lose their scheme and host), still percent-encoded.
std::string_view TargetPath(std::string_view target);
// Text safe inside HTML, attribute values included.
std::string HtmlEscape(std::string_view s);
// A header name that is a token and a value without CR, LF or NUL: anything
// else could end the header early and start one of the client's choosing.
bool SafeHeader(std::string_view name, std::string_view value);

}  // namespace http
