#include "http/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <ctime>
#include <cerrno>
#include <sys/socket.h>
#include <optional>

#include "http/middleware.hpp"
#include "http/websocket.hpp"
#include "util/fd_budget.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// How long a refused request's connection keeps swallowing what the client
// still sends, so that the answer is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kReadChunk = 8192;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Chunked is the only transfer coding the server decodes; a body in any
// other coding cannot be delimited, so the request must be refused rather
// than its body read as the next request.
bool UnsupportedTransferEncoding(const BeastRequest& req, bool chunked) {
  bool any = false;
  for (auto it = req.find(bhttp::field::transfer_encoding);
       it != req.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (true) {
      size_t comma = v.find(',');
      std::string_view coding = TrimBlanks(v.substr(0, comma));
      if (!coding.empty()) {
        if (!IEquals(coding, "chunked")) return true;
        any = true;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return any && !chunked;
}

bool ExpectsContinue(const BeastRequest& req) {
  auto it = req.find(bhttp::field::expect);
  if (it == req.end()) return false;
  return IEquals(TrimBlanks(std::string_view(it->value().data(), it->value().size())),
                 "100-continue");
}

struct Exchange {
  BeastRequest raw;
  Request req;
  Response res;
  const Route* route = nullptr;
  bool keepAlive = true;
  bool head = false;
  bool linger = false;  // the client may still be sending; drain before closing
  unsigned version = 11;
};

class Session : public TimedConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& s, Server& srv, std::atomic<size_t>& open)
      : stream_(std::move(s)), srv_(srv), opts_(srv.options()), open_(open) {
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
  ~Session() override {
    srv_.Forget(this);
    open_.fetch_sub(1, std::memory_order_relaxed);
  }

  void Run() {
    srv_.Track(shared_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(true); });
  }

  void Expire() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      // A deadline moved on meanwhile (the request arrived just in time).
      int64_t d = self->deadline.load(std::memory_order_relaxed);
      if (d == 0 || d > NowNanos()) return;
      self->Close();
    });
  }

 private:
  // Waits for the next request. A new connection must deliver its request
  // within the read limit; a kept-alive one may first stay silent for the
  // idle limit, and the read limit starts with the first byte.
  void Read(bool fresh = false) {
    parser_.emplace();
    parser_->body_limit(Server::kMaxBodyBytes);
    parser_->header_limit(Server::kMaxHeaderBytes);
    headBytes_ = 0;
    if (fresh || buffer_.size() > 0) {
      ExpireAfter(opts_.readTimeout);
      idle_ = false;
      if (buffer_.size() > 0) return ParseHead();
    } else {
      ExpireAfter(opts_.idleTimeout);
      idle_ = true;
    }
    ReadHead();
  }

  void ReadHead() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->Close();
                              if (self->idle_ && n > 0) {
                                self->idle_ = false;
                                self->ExpireAfter(self->opts_.readTimeout);
                              }
                              self->ParseHead();
                            });
  }

  // Feeds the head to the parser as it arrives. The parser keeps every field
  // it has read and bounds only what it has not read yet, so the whole head
  // is bounded here: its bytes and its number of fields.
  void ParseHead() {
    beast::error_code ec;
    size_t n = parser_->put(buffer_.data(), ec);
    buffer_.consume(n);
    headBytes_ += n;
    if (ec == bhttp::error::need_more) {
      if (headBytes_ + buffer_.size() >= Server::kMaxHeaderBytes || TooManyFields())
        return Refuse(431, "request header fields too large");
      return ReadHead();
    }
    if (ec) return Refused(ec);
    if (headBytes_ > Server::kMaxHeaderBytes || TooManyFields())
      return Refuse(431, "request header fields too large");

    const BeastRequest& req = parser_->get();
    if (UnsupportedTransferEncoding(req, parser_->chunked()))
      return Refuse(501, "unsupported transfer encoding");
    if (parser_->is_done()) return OnRequest();
    if (req.version() >= 11 && ExpectsContinue(req)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->Close();
                                self->ReadBody();
                              });
    }
    ReadBody();
  }

  bool TooManyFields() const {
    size_t n = 0;
    for (auto it = parser_->get().begin(); it != parser_->get().end(); ++it)
      if (++n > opts_.maxHeaderFields) return true;
    return false;
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Refused(ec);
                        self->OnRequest();
                      });
  }

  // A request that could not be read: answer what can be answered.
  void Refused(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return Refuse(413, "request body too large");
    if (ec == bhttp::error::header_limit) return Refuse(431, "request header fields too large");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return Refuse(400, "bad request");
    Close();  // end of stream, time limit passed, connection reset
  }

  void OnRequest() {
    // The read limit is for the client; a handler running on a worker takes
    // as long as it takes.
    deadline.store(0, std::memory_order_relaxed);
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
    std::string_view target = TargetPath(std::string_view(ex->raw.target().data(),
                                                          ex->raw.target().size()));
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
      Dispatch d = ex->route ? ex->route->dispatch : srv_.router().noRouteDispatch;
      auto& pool = d == Dispatch::Wait ? srv_.waitWorkers() : srv_.workers();
      WatchPeer(ex);
      pool.Post([self = shared_from_this(), ex]() mutable {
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
    // Streams have no time limits; they answer the protocol's pings instead.
    deadline.store(0, std::memory_order_relaxed);
    if (ex->res.upgrade) {
      auto up = std::move(ex->res.upgrade);
      up(RawConnection{std::move(stream_), std::move(ex->raw)});
      return;  // the connection now belongs to the stream
    }
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    Response& r = ex->res;
    // The one place headers are written: a header that would end early and
    // start another one is a fault of the handler, answered like any fault.
    bool safe = SafeHeader("Content-Type", r.contentType);
    for (const auto& [k, v] : r.headers) safe = safe && SafeHeader(k, v);
    if (!safe) {
      util::Log("http: a response header held a line break or NUL; answered 500 instead");
      r.headers.clear();
      r.Empty(500);
    }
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
    bool linger = ex->linger;
    ExpireAfter(opts_.idleTimeout);
    bhttp::async_write(stream_, *out,
                       [self = shared_from_this(), out, close, linger](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         if (close) return linger ? self->Linger() : self->Close();
                         self->Read();
                       });
  }

  // Answers a request that could not be read and drops the connection.
  void Refuse(int status, std::string_view message) {
    auto ex = std::make_shared<Exchange>();
    ex->res.Error(status, message);
    ex->keepAlive = false;
    ex->linger = true;
    Write(std::move(ex));
  }

  // Closing with unread bytes from the client resets the connection, and a
  // reset can destroy the answer before the client reads it. So stop
  // sending, swallow what still arrives for a moment, then close.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    ExpireAfter(kLinger);
    Drain();
  }

  void Drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  template <class Duration>
  void ExpireAfter(Duration d) {
    deadline.store(NowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                   std::memory_order_relaxed);
  }

  beast::tcp_stream stream_;
  Server& srv_;
  const ServerOptions& opts_;
  std::atomic<size_t>& open_;
  bool watching_ = false;
  bool idle_ = false;
  size_t headBytes_ = 0;  // head bytes the parser has taken
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

}  // namespace

std::string_view TargetPath(std::string_view target) {
  // Absolute-form targets carry the scheme and host first.
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target;
}

std::string HtmlEscape(std::string_view s) { return util::HtmlEscape(s); }

bool SafeHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
                                      std::string_view::npos)
      return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool RunFront(const Server& srv, Request& req, Response& res, const Route** route) {
  *route = nullptr;
  const Router& router = srv.router();
  // A path that differs from a route only by a trailing slash is redirected
  // before any middleware runs. The target is the path as the client sent
  // it, still percent-encoded: decoding it would let escaped line ends into
  // the Location header.
  if (router.TrailingSlashRedirect(req.method, req.path)) {
    std::string to;
    if (req.raw) {
      std::string_view target = TargetPath(
          std::string_view(req.raw->target().data(), req.raw->target().size()));
      to = std::string(target.substr(0, target.find('?')));
    } else {
      to = req.path;
    }
    // The slash was sent either as it is or escaped ("%2F").
    if (!to.empty() && to.back() == '/')
      to.pop_back();
    else if (to.size() >= 3)
      to.resize(to.size() - 3);
    res.status = req.method == "GET" ? 301 : 307;
    std::string status = res.status == 301 ? "Moved Permanently" : "Temporary Redirect";
    res.Text(res.status, "text/html; charset=utf-8",
             "<a href=\"" + HtmlEscape(to) + "\">" + status + "</a>.\n\n");
    res.SetHeader("Location", std::move(to));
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
      if (r->dispatch != Dispatch::Inline) {
        *route = r;
        deferred = true;
        return;
      }
      r->handler(req, res);
      return;
    }
    if (router.noRouteDispatch != Dispatch::Inline) {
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

Server::Server(const Router& router, std::vector<Middleware> global, ServerOptions opts)
    : router_(router),
      global_(std::move(global)),
      opts_(opts),
      workers_(opts.workers),
      waitWorkers_(opts.waitWorkers) {
  if (opts_.maxConnections == 0) opts_.maxConnections = util::CurrentFdBudget().connections;
  // A quarter of the shortest limit keeps a late connection's overrun small.
  auto shortest = std::min({opts_.readTimeout, opts_.idleTimeout,
                            std::chrono::duration_cast<std::chrono::milliseconds>(kLinger)});
  sweepEvery_ = std::clamp(shortest / 4, std::chrono::milliseconds(10),
                           std::chrono::milliseconds(1000));
}

void Server::Track(const std::shared_ptr<TimedConnection>& c) {
  std::lock_guard lk(timedMu_);
  timed_.emplace(c.get(), c);
}

void Server::Forget(TimedConnection* c) {
  std::lock_guard lk(timedMu_);
  timed_.erase(c);
}

void Server::Sweep() {
  std::vector<std::shared_ptr<TimedConnection>> late;
  int64_t now = NowNanos();
  {
    std::lock_guard lk(timedMu_);
    for (auto& [p, weak] : timed_) {
      int64_t d = p->deadline.load(std::memory_order_relaxed);
      if (d != 0 && d <= now)
        if (auto c = weak.lock()) late.push_back(std::move(c));
    }
  }
  for (auto& c : late) c->Expire();
  sweep_->expires_after(sweepEvery_);
  sweep_->async_wait([this](beast::error_code ec) {
    if (!ec) Sweep();
  });
}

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
    // Over the cap the connection is closed at once: its descriptor is
    // needed more by the database and the connections already open.
    if (open_.load(std::memory_order_relaxed) >= opts_.maxConnections) {
      beast::error_code ignored;
      s.close(ignored);
    } else {
      open_.fetch_add(1, std::memory_order_relaxed);
      std::make_shared<Session>(std::move(s), *this, open_)->Run();
    }
    Accept();
  });
}

void Server::Start(int threads) {
  Accept();
  sweep_ = std::make_unique<net::steady_timer>(io_);
  Sweep();
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Server::Stop() {
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  workers_.Stop();
  waitWorkers_.Stop();
}

}  // namespace http
