#include "http/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <cerrno>
#include <sys/socket.h>
#include <optional>

#include "http/middleware.hpp"
#include "util/log.hpp"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

void LogRecovery(std::string_view what) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  util::Log(std::string("[Recovery] ") + when + " panic recovered:\n" + std::string(what) + "\n");
}

// A fault's answer: 500 with no body, keeping the headers set before it.
void Reset(Response& res) {
  bool cors = res.cors;
  auto headers = std::move(res.headers);
  res = Response{};
  res.cors = cors;
  res.headers = std::move(headers);
  res.Empty(500);
}

template <typename F>
void Recover(Response& res, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    LogRecovery(e.what());
    Reset(res);
  } catch (...) {
    LogRecovery("unknown failure");
    Reset(res);
  }
}

struct Exchange {
  BeastRequest raw;
  Request req;
  Response res;
  const Route* route = nullptr;
  bool keepAlive = true;
  bool head = false;
  unsigned version = 11;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& s, Server& srv) : stream_(std::move(s)), srv_(srv) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      peer_ = addr.to_string();
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void Run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(Server::kMaxBodyBytes);
    parser_->header_limit(Server::kMaxHeaderBytes);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof) return Close();
    if (ec == bhttp::error::body_limit) return Refuse(413, "request body too large");
    if (ec == bhttp::error::header_limit) return Refuse(431, "request header fields too large");
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
        return Refuse(400, "bad request");
      return Close();
    }
    auto ex = std::make_shared<Exchange>();
    ex->raw = parser_->release();
    Process(std::move(ex));
  }

  void Process(std::shared_ptr<Exchange> ex) {
    ex->keepAlive = ex->raw.keep_alive();
    ex->version = ex->raw.version();
    ex->head = ex->raw.method() == bhttp::verb::head;
    Request& req = ex->req;
    req.raw = &ex->raw;
    req.method = std::string(ex->raw.method_string());
    req.peerIP = peer_;
    std::string_view target(ex->raw.target().data(), ex->raw.target().size());
    // Absolute-form targets carry the scheme and host first.
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    auto decoded = DecodePath(rawPath);
    if (!decoded || decoded->empty() || (*decoded)[0] != '/') {
      ex->res.Text(400, "text/plain; charset=utf-8", "400 Bad Request");
      ex->keepAlive = false;
      return Write(std::move(ex));
    }
    req.path = std::move(*decoded);

    if (RunFront(srv_, req, ex->res, &ex->route)) {
      WatchPeer(ex);
      net::post(srv_.workers(), [self = shared_from_this(), ex]() mutable {
        const Handler& h = ex->route ? ex->route->handler : self->srv_.router().NoRouteHandler();
        RunHandler(ex->route, h, ex->req, ex->res);
        net::post(self->stream_.get_executor(),
                  [self, ex = std::move(ex)]() mutable { self->Write(std::move(ex)); });
      });
      return;
    }
    Write(std::move(ex));
  }

  // While a handler runs on the worker pool, notice a client that hangs up,
  // so that its deadline ends and its statements are interrupted.
  void WatchPeer(const std::shared_ptr<Exchange>& ex) {
    watching_ = true;
    if (!ex->req.cancelled) ex->req.cancelled = std::make_shared<std::atomic<bool>>(false);
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), flag = ex->req.cancelled](beast::error_code ec) {
          if (ec == net::error::operation_aborted || !self->watching_) return;
          char c;
          ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            flag->store(true);
          // Data that arrived is the next pipelined request; it waits its turn.
        });
  }

  void Write(std::shared_ptr<Exchange> ex) {
    if (watching_) {
      watching_ = false;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    if (ex->res.upgrade) {
      auto up = std::move(ex->res.upgrade);
      up(std::move(stream_), std::move(ex->raw));
      return;  // the connection now belongs to the stream
    }
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    Response& r = ex->res;
    out->version(ex->version);
    out->result(static_cast<unsigned>(r.status));
    if (r.cors)
      for (const auto& h : kCORSHeaders) out->set(h.name, h.value);
    for (auto& [k, v] : r.headers) out->set(k, v);
    if (!r.contentType.empty()) out->set(bhttp::field::content_type, r.contentType);
    out->keep_alive(ex->keepAlive);
    size_t n = r.body.size();
    if (r.status != 204 && r.status != 304 && !(r.status >= 100 && r.status < 200))
      out->content_length(n);
    if (!ex->head) out->body() = std::move(r.body);
    bool close = !ex->keepAlive;
    bhttp::async_write(stream_, *out,
                       [self = shared_from_this(), out, close](beast::error_code ec, size_t) {
                         if (ec || close) return self->Close();
                         self->Read();
                       });
  }

  // Answers a request that could not be read and drops the connection.
  void Refuse(int status, std::string_view message) {
    auto ex = std::make_shared<Exchange>();
    ex->res.Error(status, message);
    ex->keepAlive = false;
    Write(std::move(ex));
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Server& srv_;
  bool watching_ = false;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

}  // namespace

bool RunFront(const Server& srv, Request& req, Response& res, const Route** route) {
  *route = nullptr;
  const Router& router = srv.router();
  // A path that differs from a route only by a trailing slash is redirected
  // before any middleware runs.
  if (auto to = router.TrailingSlashRedirect(req.method, req.path)) {
    res.status = req.method == "GET" ? 301 : 307;
    res.SetHeader("Location", *to);
    std::string status = res.status == 301 ? "Moved Permanently" : "Temporary Redirect";
    res.Text(res.status, "text/html; charset=utf-8",
             "<a href=\"" + *to + "\">" + status + "</a>.\n\n");
    return false;
  }
  bool deferred = false;
  Recover(res, [&] {
    for (const auto& mw : srv.global())
      if (!mw(req, res)) return;
    const Route* r = router.Match(req.method, req.path, &req.params);
    if (r) {
      for (const auto& mw : r->middleware)
        if (!mw(req, res)) return;
      if (r->dispatch == Dispatch::Worker) {
        *route = r;
        deferred = true;
        return;
      }
      r->handler(req, res);
      return;
    }
    if (router.noRouteDispatch == Dispatch::Worker) {
      deferred = true;
      return;
    }
    if (router.NoRouteHandler()) router.NoRouteHandler()(req, res);
  });
  return deferred;
}

void RunHandler(const Route* route, const Handler& h, Request& req, Response& res) {
  Recover(res, [&] {
    if (h) h(req, res);
  });
}

Server::Server(const Router& router, std::vector<Middleware> global, size_t workers)
    : router_(router), global_(std::move(global)), workers_(workers) {}

Server::~Server() { Stop(); }

void Server::Listen(const std::string& host, const std::string& port) {
  std::string addr = host + ":" + port;
  // The resolver would silently wrap a number above 65535 into range.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535))
    throw std::runtime_error("listen tcp " + addr + ": invalid port");
  try {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host, port, tcp::resolver::passive);
    if (results.empty()) throw std::runtime_error("no address");
    tcp::endpoint ep = results.begin()->endpoint();
    auto acc = std::make_unique<tcp::acceptor>(io_);
    acc->open(ep.protocol());
    acc->set_option(net::socket_base::reuse_address(true));
    acc->bind(ep);
    acc->listen(net::socket_base::max_listen_connections);
    acceptor_ = std::move(acc);
  } catch (const boost::system::system_error& e) {
    std::string what = e.code().message();
    if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    throw std::runtime_error("listen tcp " + addr + ": " + what);
  } catch (const std::exception& e) {
    throw std::runtime_error("listen tcp " + addr + ": " + e.what());
  }
}

unsigned short Server::Port() const {
  return acceptor_ ? acceptor_->local_endpoint().port() : 0;
}

void Server::Accept() {
  acceptor_->async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      auto t = std::make_shared<net::steady_timer>(io_, std::chrono::milliseconds(50));
      t->async_wait([this, t](beast::error_code) { Accept(); });
      return;
    }
    std::make_shared<Session>(std::move(s), *this)->Run();
    Accept();
  });
}

void Server::Start(int threads) {
  Accept();
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Server::Stop() {
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  workers_.stop();
  workers_.join();
}

}  // namespace http
