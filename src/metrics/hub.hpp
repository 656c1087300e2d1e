#pragma once
// The live metrics hub: fans every new snapshot out to the open metrics
// streams and remembers the latest one.
#include <memory>
#include <shared_mutex>

#include "http/websocket.hpp"
#include "models/metrics.hpp"

namespace metrics {

class Hub {
 public:
  // Adds the stream; the latest snapshot, when there is one, is its first message.
  void Register(const std::shared_ptr<http::WsSession>& s);
  void Unregister(const std::shared_ptr<http::WsSession>& s);
  // Makes the snapshot the latest and sends it, encoded once, to every stream.
  void Broadcast(std::shared_ptr<const models::MetricsSnapshot> snap);
  std::shared_ptr<const models::MetricsSnapshot> Latest() const;
  size_t Clients() const { return streams_.Size(); }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const models::MetricsSnapshot> latest_;
  http::Message latestJson_;
  http::WsHub streams_;
};

}  // namespace metrics
