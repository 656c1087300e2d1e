#pragma once
// Live streams as handlers and engines see them: a hub of open WebSocket
// streams, and the one call that turns an accepted request into a stream of
// that hub. Nothing here needs Beast; the sessions live in websocket.hpp,
// inside http/.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace http {

struct Response;
class WsSession;

// One encoded message, shared by every stream it goes to.
using Message = std::shared_ptr<const std::string>;

// How much a client may leave unsent before it counts as stalled and is
// dropped: the bytes waiting for it, and how long the oldest of them has
// waited. A burst of thousands of small messages stays well inside both for a
// client that reads; a client that stopped reading passes one of them.
struct StreamLimits {
  size_t maxQueuedBytes = 4 * 1024 * 1024;
  std::chrono::milliseconds maxWait = std::chrono::seconds(30);
};

// The open streams of one kind (metrics, logs), each with a tag that
// broadcasts may filter on (for example a log source id). Its streams call
// back into it until they end, so it lives as long as the I/O threads.
class StreamHub {
 public:
  using Session = std::shared_ptr<WsSession>;
  // Runs under the hub's lock: it must not call the hub.
  using Filter = std::function<bool(std::string_view tag)>;

  explicit StreamHub(StreamLimits limits = {}) : limits_(limits) {}
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // Adds the stream, or changes its tag. The kept message (see Publish),
  // when there is one, is queued to it before any later broadcast.
  void Register(const Session& s, std::string tag = {});
  // Removes and closes the stream; harmless when already removed.
  void Unregister(const Session& s);
  // Queues the message for every stream whose tag the filter accepts (every
  // stream without a filter). Only queues: no network write happens here.
  void Broadcast(const Message& msg, const Filter& filter = nullptr);
  // Broadcasts to every stream and keeps the message as the first one of
  // streams registered later.
  void Publish(const Message& msg);
  size_t Size() const;
  const StreamLimits& limits() const { return limits_; }

 private:
  void Send(const Message& msg, const Filter& filter, bool keep);

  const StreamLimits limits_;
  // Orders whole broadcasts against each other, so that two broadcasting
  // threads cannot interleave their messages differently on two streams.
  // Registering does not wait for it.
  std::mutex sendMu_;
  mutable std::mutex mu_;  // clients_ and kept_
  std::unordered_map<Session, std::string> clients_;
  Message kept_;
};

// Makes the answer to `res`'s request an upgrade to a WebSocket stream of
// `hub`, registered under `tag` once the handshake is done. A refused
// handshake is answered with an HTTP error and registers nothing. The stream
// reads and drops whatever the client sends (answering pings and closes)
// until the connection ends, and is then unregistered.
void AcceptStream(Response& res, StreamHub& hub, std::string tag = {});

}  // namespace http
