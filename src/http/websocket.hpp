#pragma once
// Server-side WebSocket streams: one session per connection with a small
// bounded outgoing queue written in order on the session's strand, and a hub
// that fans one encoded message out to many sessions.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "http/request.hpp"

namespace http {

using Message = std::shared_ptr<const std::string>;

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  // Messages a client may leave unread before it counts as stalled and is
  // dropped; about half a minute of once-a-second messages.
  static constexpr size_t kMaxQueued = 32;
  static constexpr size_t kMaxIncoming = 64 * 1024;
  static constexpr int kSendBuffer = 32 * 1024;  // the kernel doubles it

  using Callback = std::function<void(const std::shared_ptr<WsSession>&)>;

  explicit WsSession(boost::beast::tcp_stream&& s);

  // Completes the handshake (answering a bad one with an HTTP error), then
  // calls onOpen and reads and discards messages until the connection ends;
  // onClosed runs once when it does.
  void Accept(BeastRequest req, Callback onOpen, Callback onClosed);
  // Queues a text message; safe from any thread. A session whose queue is
  // full is closed.
  void Send(Message msg);
  // Closes the connection at once, without a closing handshake.
  void Close();

  // Free-form tag a hub may filter on (for example a source id).
  std::string tag;

 private:
  void Read();
  void WriteNext();
  void Fail();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer in_;
  std::deque<Message> queue_;  // touched only on the strand
  bool open_ = false;
  bool writing_ = false;
  bool closed_ = false;
  Callback onClosed_;
};

class WsHub {
 public:
  using Filter = std::function<bool(const WsSession&)>;

  // Adds the session; `first`, when set, is queued before any later broadcast.
  void Register(const std::shared_ptr<WsSession>& s, Message first = nullptr);
  // Removes and closes the session; harmless when already removed.
  void Unregister(const std::shared_ptr<WsSession>& s);
  // Queues the message for every session the filter accepts.
  void Broadcast(const Message& msg, const Filter& filter = nullptr);
  size_t Size() const;

 protected:
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<WsSession>> clients_;
};

}  // namespace http
