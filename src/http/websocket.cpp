#include "http/websocket.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <vector>

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

WsSession::WsSession(beast::tcp_stream&& s) : ws_(std::move(s)) {
  ws_.read_message_max(kMaxIncoming);
  ws_.auto_fragment(false);
  // The kernel grows a loopback socket's send buffer to megabytes, which
  // would hide a client that stopped reading for hours (and hold that much
  // kernel memory). With a small buffer the bounded queue notices it within
  // minutes. A smaller size already set is kept.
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

void WsSession::Send(Message msg) {
  net::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg)]() mutable {
    if (self->closed_) return;
    // After a protocol violation the stream waits for the peer to finish the
    // closing handshake, with no time limit; a peer that never does would
    // stay registered. Such a session is dropped at the next message.
    if (self->open_ && !self->ws_.is_open()) return self->Fail();
    if (self->queue_.size() >= kMaxQueued) return self->Fail();
    self->queue_.push_back(std::move(msg));
    if (self->open_ && !self->writing_) self->WriteNext();
  });
}

void WsSession::WriteNext() {
  if (closed_ || writing_ || queue_.empty()) return;
  writing_ = true;
  // The message leaves the queue now and stays alive in the handler until
  // the write completes, whatever happens to the queue meanwhile.
  Message msg = std::move(queue_.front());
  queue_.pop_front();
  const std::string& text = *msg;
  ws_.async_write(net::buffer(text),
                  [self = shared_from_this(), msg = std::move(msg)](beast::error_code ec, size_t) {
                    self->writing_ = false;
                    if (ec) return self->Fail();
                    self->WriteNext();
                  });
}

void WsSession::Fail() {
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  if (auto cb = std::move(onClosed_)) cb(shared_from_this());
}

void WsSession::Close() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->Fail(); });
}

void WsHub::Register(const std::shared_ptr<WsSession>& s, Message first) {
  std::lock_guard lk(mu_);
  // Queued while the set is locked, so no broadcast can get ahead of it.
  if (first) s->Send(std::move(first));
  clients_.insert(s);
}

void WsHub::Unregister(const std::shared_ptr<WsSession>& s) {
  bool removed;
  {
    std::lock_guard lk(mu_);
    removed = clients_.erase(s) > 0;
  }
  if (removed) s->Close();
}

void WsHub::Broadcast(const Message& msg, const Filter& filter) {
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lk(mu_);
    targets.reserve(clients_.size());
    for (const auto& c : clients_)
      if (!filter || filter(*c)) targets.push_back(c);
  }
  for (const auto& c : targets) c->Send(msg);
}

size_t WsHub::Size() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

}  // namespace http
