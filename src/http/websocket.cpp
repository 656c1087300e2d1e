#include "http/websocket.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

WsSession::WsSession(beast::tcp_stream&& s, StreamLimits limits)
    : limits_(limits), ws_(std::move(s)), ageTimer_(ws_.get_executor()) {
  // A stream may stay quiet for hours: no time limit from the HTTP side
  // carries over, and the WebSocket layer sets none of its own (no idle
  // limit, no keep-alive pings). Pings and closes from the client are
  // answered by the read loop.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.read_message_max(kMaxIncoming);
  ws_.auto_fragment(false);
  // The kernel grows a loopback socket's send buffer to megabytes, which
  // would hide a client that stopped reading for hours (and hold that much
  // kernel memory). With a small buffer the queue's limits notice it. A
  // smaller size already set is kept.
  auto& sock = beast::get_lowest_layer(ws_).socket();
  net::socket_base::send_buffer_size size;
  beast::error_code ec;
  sock.get_option(size, ec);
  if (!ec && size.value() > kSendBuffer) sock.set_option(net::socket_base::send_buffer_size(kSendBuffer), ec);
}

void WsSession::Accept(BeastRequest req, Callback onOpen, Callback onClosed) {
  onClosed_ = std::move(onClosed);
  auto self = shared_from_this();
  auto held = std::make_shared<BeastRequest>(std::move(req));
  ws_.async_accept(*held, [self, held, onOpen = std::move(onOpen)](beast::error_code ec) {
    if (ec) {
      // The handshake was refused and answered; nothing was registered.
      self->closed_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
      return;
    }
    self->open_ = true;
    self->ws_.text(true);
    if (onOpen) onOpen(self);
    self->Read();
    self->WriteNext();
  });
}

void WsSession::Read() {
  ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Fail();
    self->in_.consume(self->in_.size());
    self->Read();
  });
}

bool WsSession::Stale(Clock::time_point now) const {
  return !queue_.empty() && now - queue_.front().at > limits_.maxWait;
}

void WsSession::Send(Message msg) {
  if (!msg) return;
  net::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg)]() mutable {
    if (self->closed_) return;
    // After a protocol violation the stream waits for the peer to finish the
    // closing handshake, with no time limit; a peer that never does would
    // stay registered. Such a session is dropped at the next message.
    if (self->open_ && !self->ws_.is_open()) return self->Fail();
    auto now = Clock::now();
    size_t cost = msg->size() + kEntryOverhead;
    // A client with nothing waiting always takes the next message, so one
    // large message alone never drops a client that keeps up.
    if (!self->queue_.empty() &&
        (self->bytes_ + cost > self->limits_.maxQueuedBytes || self->Stale(now)))
      return self->Fail();
    self->queue_.push_back(Entry{std::move(msg), now});
    self->bytes_ += cost;
    self->queuedBytes_.store(self->bytes_, std::memory_order_relaxed);
    if (self->open_ && !self->writing_) self->WriteNext();
  });
}

void WsSession::WriteNext() {
  if (closed_ || writing_ || queue_.empty()) return;
  writing_ = true;
  // The handler holds its own reference: the queue is cleared when the
  // session fails while the write is still under way.
  Message msg = queue_.front().msg;
  const std::string& text = *msg;
  ws_.async_write(net::buffer(text),
                  [self = shared_from_this(), msg = std::move(msg)](beast::error_code ec, size_t) {
                    self->writing_ = false;
                    if (self->closed_) return;
                    if (ec) return self->Fail();
                    self->bytes_ -= msg->size() + kEntryOverhead;
                    self->queuedBytes_.store(self->bytes_, std::memory_order_relaxed);
                    self->queue_.pop_front();
                    if (self->Stale(Clock::now())) return self->Fail();
                    self->WriteNext();
                  });
  WatchAge();
}

// A client that stopped reading and gets no further message would otherwise
// keep its queue until the next one; the timer ends it once the oldest
// message has waited too long. Armed at most once at a time, for the oldest
// entry; it re-arms itself while messages keep flowing.
void WsSession::WatchAge() {
  if (watching_ || closed_ || queue_.empty()) return;
  watching_ = true;
  ageTimer_.expires_at(queue_.front().at + limits_.maxWait + std::chrono::milliseconds(1));
  ageTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->watching_ = false;
    if (ec || self->closed_) return;
    if (self->Stale(Clock::now())) return self->Fail();
    self->WatchAge();
  });
}

void WsSession::Fail() {
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  bytes_ = 0;
  queuedBytes_.store(0, std::memory_order_relaxed);
  ageTimer_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  if (auto cb = std::move(onClosed_)) cb(shared_from_this());
}

void WsSession::Close() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->Fail(); });
}

}  // namespace http
