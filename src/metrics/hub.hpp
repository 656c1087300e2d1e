#pragma once
// The live metrics hub: fans every new snapshot out to the open metrics
// streams and remembers the latest one.
#include <memory>
#include <mutex>

#include "http/stream.hpp"
#include "models/metrics.hpp"

namespace metrics {

class Hub {
 public:
  explicit Hub(http::StreamLimits limits = {}) : streams_(limits) {}

  // Makes the snapshot the latest and sends it, encoded once, to every
  // stream; streams that open later get it as their first message.
  void Broadcast(std::shared_ptr<const models::MetricsSnapshot> snap);
  std::shared_ptr<const models::MetricsSnapshot> Latest() const;
  size_t Clients() const { return streams_.Size(); }
  // The open metrics streams; the stream route registers new ones here.
  http::StreamHub& streams() { return streams_; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const models::MetricsSnapshot> latest_;
  http::StreamHub streams_;
};

}  // namespace metrics
