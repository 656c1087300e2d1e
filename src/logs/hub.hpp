#pragma once
// The live log hub: sends every newly stored line to the open log streams
// whose source filter matches it.
#include <cstdint>
#include <string>

#include "http/stream.hpp"
#include "models/log.hpp"

namespace logs {

class Hub {
 public:
  explicit Hub(http::StreamLimits limits = {}) : streams_(limits) {}

  // The tag a stream registers under for a source filter (0 = all sources).
  static std::string Tag(int64_t sourceFilter) { return std::to_string(sourceFilter); }

  // Encodes the entry once and queues it for every stream whose filter is 0
  // or the entry's source id. Never waits on the network.
  void Broadcast(const models::LogEntry& e);
  size_t Clients() const { return streams_.Size(); }
  // The open log streams; the stream route registers new ones here.
  http::StreamHub& streams() { return streams_; }

 private:
  http::StreamHub streams_;
};

}  // namespace logs
