#pragma once
// The HTTP server: a couple of network threads run every socket; handlers
// that block (database, child processes) run on a worker pool, so a slow
// handler never stalls other connections or the live streams.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"

namespace http {

class Server {
 public:
  static constexpr size_t kMaxBodyBytes = 1 << 20;   // 1 MiB
  static constexpr size_t kMaxHeaderBytes = 16 << 10;

  Server(const Router& router, std::vector<Middleware> global, size_t workers = 8);
  ~Server();

  // Binds the listening socket; throws std::runtime_error("listen tcp ...: ...").
  void Listen(const std::string& host, const std::string& port);
  unsigned short Port() const;
  // Starts accepting on `threads` network threads and returns.
  void Start(int threads);
  void Stop();

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& workers() { return workers_; }
  const Router& router() const { return router_; }
  const std::vector<Middleware>& global() const { return global_; }

 private:
  void Accept();

  const Router& router_;
  std::vector<Middleware> global_;
  boost::asio::io_context io_;
  boost::asio::thread_pool workers_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
};

// Runs the request through middleware and routing; used by the server and by tests.
// Returns true when the handler must still run on the worker pool: `route`
// is then set and the caller runs RunHandler.
bool RunFront(const Server& srv, Request& req, Response& res, const Route** route);
void RunHandler(const Route* route, const Handler& h, Request& req, Response& res);

}  // namespace http
