#pragma once
// Server-side WebSocket sessions of the live streams: one per connection,
// with an outgoing queue bounded by bytes and by the age of its oldest
// message, written in order on the session's strand. Internal to http/:
// handlers and engines reach streams through stream.hpp.
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "http/request.hpp"
#include "http/stream.hpp"

namespace http {

// A connection the server hands over after the response stage, with the
// request that asked for the upgrade.
struct RawConnection {
  boost::beast::tcp_stream stream;
  BeastRequest request;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  static constexpr size_t kMaxIncoming = 64 * 1024;
  static constexpr int kSendBuffer = 32 * 1024;  // the kernel doubles it
  // What a queued message costs beyond its text (queue entry, posted send),
  // so that a flood of tiny messages is bounded as well.
  static constexpr size_t kEntryOverhead = 64;

  using Callback = std::function<void(const std::shared_ptr<WsSession>&)>;

  explicit WsSession(boost::beast::tcp_stream&& s, StreamLimits limits = {});

  // Completes the handshake (answering a bad one with an HTTP error), then
  // calls onOpen and reads and discards messages until the connection ends;
  // onClosed runs once when it does.
  void Accept(BeastRequest req, Callback onOpen, Callback onClosed);
  // Queues a text message; safe from any thread. A session that would hold
  // more than its limits allow is closed instead.
  void Send(Message msg);
  // Closes the connection at once, without a closing handshake.
  void Close();
  // Bytes waiting to be sent, counted as the limit counts them.
  size_t QueuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Message msg;
    Clock::time_point at;  // when it was queued
  };

  void Read();
  void WriteNext();
  void WatchAge();
  bool Stale(Clock::time_point now) const;
  void Fail();

  const StreamLimits limits_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer in_;
  boost::asio::steady_timer ageTimer_;
  // Touched only on the strand. The front entry is the one being written
  // while writing_ is set; it leaves the queue when its write completes.
  std::deque<Entry> queue_;
  size_t bytes_ = 0;
  std::atomic<size_t> queuedBytes_{0};
  bool open_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool watching_ = false;
  Callback onClosed_;
};

}  // namespace http
