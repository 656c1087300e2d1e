/*
 * WebSocket test helpers in three layers. WsClient drives a Beast websocket stream on its own
 * io_context from the calling thread: each call starts an asynchronous operation and then runs
 * handlers with RunUntil until a condition holds or a deadline passes, while StartRead keeps one
 * read outstanding that moves incoming messages into an inbox. RawWsClient performs a hand-written
 * upgrade on a blocking socket so tests can then write arbitrary bytes, which ClientFrame and
 * ClientFrameHead build. WsTestServer is a loopback server on worker threads that passes each
 * request either to a route or to a WsSession.
 */
#include "support/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace tvtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Gives "" unless the JSON body is an object whose "error" member is a string.
std::string WsConnectResult::Error() const {
  auto j = Json();
  if (j.is_object() && j.contains("error") && j["error"].is_string())
    return j["error"].get<std::string>();
  return "";
}

// ---- WsClient ----

namespace {

// Completion state of one operation, shared with its handler so that a
// handler that runs late never touches a caller's stack.
struct OpState {
  // Each handler shares this through a shared_ptr, so a completion that runs after its caller
  // returned on a timeout writes only to live memory.
  bool done = false;
  beast::error_code ec;
};

}  // namespace

// Everything runs on the thread that calls WsClient methods, so these fields need no locking.
// reading marks the single outstanding read; outgoing holds the bytes of the current write because
// async_write needs them alive until it completes.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer in;
  std::deque<std::string> inbox;
  size_t binary = 0;
  bool reading = false;
  bool ended = false;
  std::string endReason;
  std::string outgoing;
  std::deque<std::string> pongs;

  // Keeps the first reason given. Closing the TCP socket aborts every pending operation, and their
  // handlers then run with errors, which is why callers follow End with Settle or RunUntil.
  void End(const std::string& why) {
    if (!ended) {
      ended = true;
      endReason = why;
    }
    beast::error_code ignored;
    ws.next_layer().close(ignored);
  }

  // Keeps one read outstanding for as long as the connection is open.
  void StartRead() {
    // The guard keeps at most one read in flight; a read error, including the server closing, ends
    // the connection with its message.
    if (ended || reading) return;
    reading = true;
    ws.async_read(in, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) return End(ec.message());
      // Binary messages are counted but still queued, so ReadText returns them as well.
      if (!ws.got_text()) ++binary;
      inbox.push_back(beast::buffers_to_string(in.data()));
      in.consume(in.size());
      StartRead();
    });
  }

  // Runs handlers until the condition holds or the deadline passes.
  template <class Pred>
  bool RunUntil(Pred pred, Clock::time_point deadline) {
    // A stopped io_context is restarted, because run_one returns without running anything once it
    // has run out of work. When nothing ran and no work remains, nothing can change the condition,
    // so its current value is returned.
    while (!pred()) {
      if (Clock::now() >= deadline) return false;
      if (ioc.stopped()) ioc.restart();
      size_t n = ioc.run_one_until(deadline);
      if (n == 0 && ioc.stopped()) return pred();  // nothing left that could change it
    }
    return true;
  }

  // Lets handlers of operations that were just cut off run to their end.
  void Settle() {
    // poll runs only handlers that are ready and never blocks.
    if (ioc.stopped()) ioc.restart();
    ioc.poll();
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  // Drop is skipped only when impl_ is null.
  if (impl_) Drop();
}

WsConnectResult WsClient::Connect(int port, std::string_view target, const Headers& headers,
                                  std::chrono::milliseconds timeout) {
  WsConnectResult out;
  auto impl = std::make_unique<Impl>();
  // One deadline covers both the TCP connect and the handshake.
  auto deadline = Clock::now() + timeout;

  auto conn = std::make_shared<OpState>();
  tcp::endpoint ep(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  impl->ws.next_layer().async_connect(ep, [conn](beast::error_code ec) {
    conn->done = true;
    conn->ec = ec;
  });
  if (!impl->RunUntil([&] { return conn->done; }, deadline)) {
    // Closing the socket aborts the pending connect, and Settle runs its handler before the Impl
    // is destroyed with out.
    impl->End("connect timed out");
    impl->Settle();
    out.error = "connect timed out";
    return out;
  }
  if (conn->ec) {
    out.error = "connect: " + conn->ec.message();
    return out;
  }

  // The decorator writes the caller's headers into the upgrade request; set replaces a field of
  // the same name.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  auto hs = std::make_shared<OpState>();
  // The response, host and target are owned by the handler, so they live until the handshake
  // completes even if this function returned on a timeout.
  auto res = std::make_shared<websocket::response_type>();
  auto host = std::make_shared<std::string>("127.0.0.1:" + std::to_string(port));
  auto path = std::make_shared<std::string>(target);
  impl->ws.async_handshake(*res, *host, *path, [hs, res, host, path](beast::error_code ec) {
    hs->done = true;
    hs->ec = ec;
  });
  if (!impl->RunUntil([&] { return hs->done; }, deadline)) {
    impl->End("handshake timed out");
    impl->Settle();
    out.error = "handshake timed out";
    return out;
  }
  // Status and headers are filled even for a refused upgrade, so a test can inspect, for example,
  // a 401 answer and its body.
  out.status = static_cast<int>(res->result_int());
  for (const auto& f : *res)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (hs->ec) {
    out.body = res->body();
    out.error = "handshake: " + hs->ec.message();
    impl->End(out.error);
    impl->Settle();
    return out;
  }
  impl->ws.text(true);
  // The callback keeps the payload of each pong for Ping; the captured pointer stays valid because
  // the Impl moves into the WsClient by pointer, not by value.
  impl->ws.control_callback([c = impl.get()](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::pong) c->pongs.emplace_back(payload);
  });
  impl->StartRead();
  out.client.reset(new WsClient(std::move(impl)));
  return out;
}

std::optional<std::string> WsClient::ReadText(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  // A queued message is returned without running any handler; otherwise waits for one. nullopt
  // means the timeout passed or the connection ended with nothing left queued; messages received
  // before the end are still returned.
  if (c.inbox.empty()) {
    c.StartRead();
    c.RunUntil([&] { return !c.inbox.empty() || c.ended; }, Clock::now() + timeout);
  }
  if (c.inbox.empty()) return std::nullopt;
  std::string msg = std::move(c.inbox.front());
  c.inbox.pop_front();
  return msg;
}

size_t WsClient::Pending() {
  // Running ready handlers first counts messages that have already arrived but not yet been taken
  // in.
  impl_->Settle();
  return impl_->inbox.size();
}

size_t WsClient::BinaryCount() const { return impl_->binary; }

bool WsClient::Ping(std::string_view payload, std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  if (c.ended) return false;
  auto deadline = Clock::now() + timeout;
  // Only pongs received after this point count, and one counts only when its payload equals the
  // one sent.
  c.pongs.clear();
  auto op = std::make_shared<OpState>();
  auto data = std::make_shared<websocket::ping_data>(payload);
  c.ws.async_ping(*data, [op, data](beast::error_code ec) {
    op->done = true;
    op->ec = ec;
  });
  c.StartRead();  // pongs are taken in by the outstanding read
  auto echoed = [&] {
    for (const auto& p : c.pongs)
      if (p == payload) return true;
    return false;
  };
  if (!c.RunUntil([&] { return (op->done && echoed()) || c.ended; }, deadline)) {
    // After a failure the ping write gets up to one more second to finish before false is
    // returned.
    if (!op->done) c.RunUntil([&] { return op->done; }, Clock::now() + std::chrono::seconds(1));
    return false;
  }
  return !op->ec && echoed();
}

bool WsClient::SendText(std::string_view text, std::chrono::milliseconds timeout) {
  return Send(text, true, timeout);
}

bool WsClient::SendBinary(std::string_view data, std::chrono::milliseconds timeout) {
  return Send(data, false, timeout);
}

// Writes one message at a time through outgoing. The text flag set here also applies to later
// writes. Keeping the read outstanding lets incoming messages and control frames be taken in while
// the write waits.
bool WsClient::Send(std::string_view data, bool text, std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  if (c.ended) return false;
  c.outgoing.assign(data);
  c.ws.text(text);
  auto op = std::make_shared<OpState>();
  c.ws.async_write(net::buffer(c.outgoing), [op](beast::error_code ec, size_t) {
    op->done = true;
    op->ec = ec;
  });
  c.StartRead();
  if (!c.RunUntil([&] { return op->done; }, Clock::now() + timeout)) {
    // A write that times out ends the connection, and its aborted handler gets up to a second to
    // run, so outgoing is not reused while still in flight.
    c.End("write timed out");
    c.RunUntil([&] { return op->done; }, Clock::now() + std::chrono::seconds(1));
    return false;
  }
  if (op->ec) {
    c.End(op->ec.message());
    return false;
  }
  return true;
}

bool WsClient::Ended() const { return impl_->ended; }

std::string WsClient::EndReason() const { return impl_->endReason; }

bool WsClient::WaitEnded(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  auto deadline = Clock::now() + timeout;
  // Messages received while waiting are discarded; the inbox is emptied each round, so the
  // condition waits for the next message or the end. Returns true only when the connection ended
  // before the deadline.
  c.StartRead();
  while (!c.ended) {
    c.inbox.clear();
    if (!c.RunUntil([&] { return !c.inbox.empty() || c.ended; }, deadline)) break;
  }
  c.inbox.clear();
  return c.ended;
}

void WsClient::Close(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  if (!c.ended) {
    auto deadline = Clock::now() + timeout;
    auto op = std::make_shared<OpState>();
    // Sends a normal close frame, then waits until that write is done and the outstanding read has
    // ended, which happens when the server's answering close arrives; Drop then closes the socket
    // whether or not that happened in time.
    c.ws.async_close(websocket::close_code::normal, [op](beast::error_code ec) {
      op->done = true;
      op->ec = ec;
    });
    c.StartRead();
    // The outstanding read ends once the server has answered the close.
    c.RunUntil([&] { return op->done && !c.reading; }, deadline);
  }
  Drop();
}

void WsClient::Drop() {
  // An earlier end reason is kept; otherwise the end is recorded as the client's own.
  impl_->End(impl_->ended ? impl_->endReason : "closed by the client");
  impl_->Settle();
}

// ---- RawWsClient ----

namespace {

// Same loop as SendAll: MSG_NOSIGNAL, and EINTR retries.
bool SendAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Clamps to 0 because poll treats a negative timeout as waiting forever.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

RawWsClient::~RawWsClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RawWsClient> RawWsClient::Connect(int port, std::string_view target, Options opts) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return nullptr;
  }
  // The client owns fd from here, so each failure return below closes it.
  std::unique_ptr<RawWsClient> c(new RawWsClient(fd));
  // The receive buffer is set before connect, since TCP fixes its window scaling during the
  // handshake.
  if (opts.receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opts.receiveBuffer, sizeof opts.receiveBuffer);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(opts.timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((opts.timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return nullptr;
  }
  // A fixed key is sent; the reply is checked only by its status line, not by its accept value.
  std::string req = "GET " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!SendAllBytes(fd, req)) {
    ADD_FAILURE() << "sending the upgrade request: " << std::strerror(errno);
    return nullptr;
  }
  // Byte by byte, so that nothing after the answer's head is taken in.
  auto deadline = Clock::now() + opts.timeout;
  std::string head;
  // Stops at the first blank line; the head may be at most 16384 bytes.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ADD_FAILURE() << "no complete upgrade answer in time; got: " << head;
      return nullptr;
    }
    char ch;
    ssize_t n = ::recv(fd, &ch, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "connection ended during the upgrade; got: " << head;
      return nullptr;
    }
    head.push_back(ch);
    if (head.size() > 16384) {
      ADD_FAILURE() << "upgrade answer head too long";
      return nullptr;
    }
  }
  // Only a status line starting with "HTTP/1.1 101" counts as an accepted upgrade.
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    ADD_FAILURE() << "upgrade refused: " << head;
    return nullptr;
  }
  return c;
}

bool RawWsClient::SendRaw(std::string_view bytes) { return SendAllBytes(fd_, bytes); }

// Drains and discards incoming data; true when the server closed (recv returns 0) or the
// connection failed, for example by a reset, and false when the deadline passes first.
bool RawWsClient::WaitEnded(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return true;  // reset by the server
    }
  }
}

// Checks without waiting; POLLRDHUP reports that the peer shut down its writing side even when
// unread data is still queued.
bool RawWsClient::EndedNow() {
  pollfd p{fd_, POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// ---- frames ----

namespace {

// Sets FIN in bit 0x80 and keeps only the opcode's low four bits. Lengths under 126 fit in the
// second byte, under 65536 use marker 126 plus two bytes, and larger ones use marker 127 plus
// eight bytes, most significant first; for example, 300 unmasked gives 0x7e, 0x01, 0x2c.
std::string FrameHead(uint8_t opcode, uint64_t length, bool masked, bool final = true) {
  std::string f;
  f.push_back(static_cast<char>((final ? 0x80 : 0) | (opcode & 0x0f)));
  uint8_t maskBit = masked ? 0x80 : 0;
  if (length < 126) {
    f.push_back(static_cast<char>(maskBit | length));
  } else if (length < 65536) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>((length >> 8) & 0xff));
    f.push_back(static_cast<char>(length & 0xff));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  return f;
}

// A fixed key, so the same arguments always produce the same bytes.
constexpr unsigned char kMaskKey[4] = {0x37, 0xfa, 0x21, 0x3d};

}  // namespace

// Masked payload byte i is XORed with key byte i % 4, as a server expects of client frames.
std::string ClientFrame(uint8_t opcode, std::string_view payload, bool masked, bool final) {
  std::string f = FrameHead(opcode, payload.size(), masked, final);
  if (!masked) return f + std::string(payload);
  f.append(reinterpret_cast<const char*>(kMaskKey), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ kMaskKey[i % 4]));
  return f;
}

// Head and mask key only, announcing a masked payload of the given length; no payload bytes
// follow.
std::string ClientFrameHead(uint8_t opcode, uint64_t length) {
  std::string f = FrameHead(opcode, length, true);
  f.append(reinterpret_cast<const char*>(kMaskKey), 4);
  return f;
}

// ---- WsTestServer ----

struct WsTestServer::Impl {
  net::io_context ioc;
  // The work guard keeps run() from returning while no connection is active; handed points at the
  // server object's counter.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  Callback onOpen;
  Callback onClosed;
  Route route;
  Options opts;
  std::atomic<int>* handed = nullptr;
  bool stopped = false;

  void AcceptNext() {
    // Each connection gets its own strand, so its handlers never run concurrently across worker
    // threads. The stream, buffer and request are shared with the read handler so they outlive
    // this handler. An accept error returns without re-arming, which ends accepting.
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;  // the acceptor was closed
      auto stream = std::make_shared<beast::tcp_stream>(std::move(s));
      auto buf = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<http::BeastRequest>();
      beast::http::async_read(
          *stream, *buf, *req, [this, stream, buf, req](beast::error_code rec, size_t) {
            if (rec) return;
            // The expiry limits the time allowed for later operations on this stream.
            if (opts.expiry.count() > 0) stream->expires_after(opts.expiry);
            // Counted once per fully read request, before it is routed.
            ++*handed;
            if (route) {
              http::Response res;
              route(res, std::string_view(req->target().data(), req->target().size()));
              // The route may take over the stream and request through upgrade; if it does not,
              // the stream is destroyed when the handler's references go, closing the connection.
              if (res.upgrade) res.upgrade(http::RawConnection{std::move(*stream), std::move(*req)});
              return;  // otherwise the connection closes as the stream goes
            }
            auto session = std::make_shared<http::WsSession>(std::move(*stream), opts.limits);
            session->Accept(std::move(*req), onOpen, onClosed);
          });
      // The next accept is armed at once, without waiting for this request's read.
      AcceptNext();
    });
  }
};

WsTestServer::WsTestServer(Callback onOpen, Callback onClosed, Options opts)
    : WsTestServer(std::move(onOpen), std::move(onClosed), nullptr, opts) {}

WsTestServer::WsTestServer(Route route, Options opts)
    : WsTestServer(nullptr, nullptr, std::move(route), opts) {}

WsTestServer::WsTestServer(Callback onOpen, Callback onClosed, Route route, Options opts)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.onOpen = std::move(onOpen);
  s.onClosed = std::move(onClosed);
  s.route = std::move(route);
  s.opts = opts;
  s.handed = &handed_;
  // Port 0 takes an ephemeral loopback port; port_ is read back after listen.
  tcp::endpoint ep(net::ip::address_v4::loopback(), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(net::socket_base::reuse_address(true));
  // Accepted sockets take their send buffer size from the listener.
  if (opts.sendBuffer > 0)
    s.acceptor.set_option(net::socket_base::send_buffer_size(opts.sendBuffer));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  port_ = s.acceptor.local_endpoint().port();
  s.AcceptNext();
  // At least one worker thread; the captured reference stays valid because the Impl lives on the
  // heap for as long as the server does.
  for (int i = 0; i < std::max(1, opts.threads); ++i) s.threads.emplace_back([&s] { s.ioc.run(); });
}

WsTestServer::~WsTestServer() { Stop(); }

void WsTestServer::Stop() {
  Impl& s = *impl_;
  // A second call does nothing, so an explicit Stop and the destructor may both run.
  if (s.stopped) return;
  s.stopped = true;
  // Closing the acceptor is posted to the io_context rather than done here, where it could race
  // handlers running on the worker threads; releasing the work guard and stopping the context make
  // every run() return, and the joins wait for them.
  net::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
}

}  // namespace tvtest
