#pragma once
// WebSocket clients for tests over loopback.
//
// WsClient is a small blocking client built on Boost.Beast: every call takes
// a time limit and runs the client's private io_context until the call is
// done or the limit passes. Once open, a read is always outstanding, so
// messages are taken in whenever any call runs and a read that timed out
// loses nothing.
//
// RawWsClient does the opening handshake by hand over a plain socket with a
// small receive buffer and then reads nothing unless asked: a client that
// stalls, or one that writes bytes a well-behaved client never would.
//
// WsTestServer is the server side for in-process tests: a loopback acceptor
// that reads each upgrade request and hands the connection either to a new
// http::WsSession or, like the real server, to the upgrade a route set on
// its response (http::AcceptStream).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/websocket.hpp"
#include "support/server_harness.hpp"

namespace tvtest {

class WsClient;

// Outcome of an opening handshake.
struct WsConnectResult {
  std::unique_ptr<WsClient> client;  // set when the upgrade succeeded
  int status = 0;     // 101 when open; the HTTP status of a refusal; 0 when no answer came
  std::string body;   // body of a refusal
  Headers headers;    // headers of the answer
  std::string error;  // what went wrong when there is no client

  explicit operator bool() const { return client != nullptr; }
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The "error" text of a JSON refusal, "" otherwise.
  std::string Error() const;
};

class WsClient {
 public:
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to 127.0.0.1:port and asks for an upgrade of `target`, with the
  // extra request headers given.
  static WsConnectResult Connect(int port, std::string_view target, const Headers& headers = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The next message (text or binary payload), or nullopt when none arrived
  // within the timeout or the connection has ended (see Ended).
  std::optional<std::string> ReadText(std::chrono::milliseconds timeout);
  // Messages received but not yet returned by ReadText.
  size_t Pending();
  // Number of binary messages received so far.
  size_t BinaryCount() const;

  // Sends a ping and waits for the pong that echoes its payload; false when
  // none came within the timeout.
  bool Ping(std::string_view payload, std::chrono::milliseconds timeout = std::chrono::seconds(3));

  // Sends one message; false when the send failed or did not finish in time.
  bool SendText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool SendBinary(std::string_view data,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // True once the connection is over: closed by the server, failed, or closed here.
  bool Ended() const;
  // Why it ended ("" while open).
  std::string EndReason() const;
  // Reads and discards messages until the connection ends; false when it
  // is still open after the timeout.
  bool WaitEnded(std::chrono::milliseconds timeout);

  // Closing handshake (bounded by the timeout), then drops the socket.
  void Close(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // Drops the socket without a closing handshake.
  void Drop();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  bool Send(std::string_view data, bool text, std::chrono::milliseconds timeout);
  std::unique_ptr<Impl> impl_;
};

class RawWsClient {
 public:
  ~RawWsClient();
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  struct Options {
    int receiveBuffer = 4096;  // SO_RCVBUF, set before connecting; 0 leaves the default
    std::chrono::milliseconds timeout = std::chrono::seconds(5);  // connect and handshake
  };

  // Connects, sends an upgrade request for `target` and reads the answer's
  // head, nothing more. Returns nullptr (with a test failure recorded) when
  // the server did not answer 101.
  static std::unique_ptr<RawWsClient> Connect(int port, std::string_view target, Options opts);
  static std::unique_ptr<RawWsClient> Connect(int port, std::string_view target) {
    return Connect(port, target, Options{});
  }

  // Writes the bytes as they are; false when the write failed.
  bool SendRaw(std::string_view bytes);
  // Reads and discards everything until the server ends the connection;
  // false when it is still open after the timeout.
  bool WaitEnded(std::chrono::milliseconds timeout);
  // True when the server has ended the connection, found without reading
  // any data (only a pending end of stream or error is noticed).
  bool EndedNow();
  int fd() const { return fd_; }

 private:
  explicit RawWsClient(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// One client-to-server frame: the opcode, the payload masked with a fixed key
// (or sent unmasked, which a server must refuse), FIN set unless `final` is
// false (a fragment that more frames continue).
std::string ClientFrame(uint8_t opcode, std::string_view payload, bool masked = true,
                        bool final = true);
// Only the head of a masked frame that announces `length` payload bytes.
std::string ClientFrameHead(uint8_t opcode, uint64_t length);

class WsTestServer {
 public:
  using Callback = http::WsSession::Callback;
  // Answers one upgrade request: sets the response's upgrade (or not).
  using Route = std::function<void(http::Response& res, std::string_view target)>;
  struct Options {
    int threads = 2;
    int sendBuffer = 0;  // SO_SNDBUF of every accepted socket; 0 leaves the default
    http::StreamLimits limits{};  // of the sessions made for callbacks
    // A time limit left on the connection when it is handed over, as an
    // HTTP server's read limit would be; 0 sets none.
    std::chrono::milliseconds expiry{0};
  };

  // Every accepted connection becomes a session on a strand of its own;
  // `onOpen` and `onClosed` are handed to its Accept.
  WsTestServer(Callback onOpen, Callback onClosed, Options opts);
  WsTestServer(Callback onOpen, Callback onClosed) : WsTestServer(onOpen, onClosed, Options{}) {}
  // Every upgrade request goes to the route; a connection whose response
  // carries an upgrade is handed to it, any other is closed.
  WsTestServer(Route route, Options opts);
  // Stops and joins the threads; sessions still alive must be released
  // before the object goes away.
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  int port() const { return port_; }
  // Connections whose upgrade request was read and handed to a session.
  int Handed() const { return handed_.load(); }
  // Stops accepting and joins the threads; idempotent.
  void Stop();

 private:
  WsTestServer(Callback onOpen, Callback onClosed, Route route, Options opts);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> handed_{0};
};

}  // namespace tvtest
