#pragma once
// The front door's middleware: CORS, the per-address rate limiter and the
// bearer-token check.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/router.hpp"

namespace http {

bool CORSMiddleware(Request& req, Response& res);

// The headers an answer carries when CORSMiddleware has passed it.
struct HeaderLine {
  const char* name;
  const char* value;
};
inline constexpr HeaderLine kCORSHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Origin, Content-Type, Authorization"},
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(double ratePerSecond, int burst) : rate_(ratePerSecond), burst_(burst) {}
  // Takes one token for this client address; false when none is left.
  bool Allow(const std::string& ip, Clock::time_point now = Clock::now());
  Middleware Handler();
  size_t Size() const;
  // Requests for this exact path draw on a bucket of their own per address
  // (same rate and burst), so that a scraper polling it and a console on
  // the same address cannot starve each other. Call before serving.
  void OwnBucket(std::string path) { ownBuckets_.push_back(std::move(path)); }

 private:
  // A token bucket that starts full and refills continuously.
  struct Bucket {
    std::mutex mu;
    double tokens;
    Clock::time_point last;
  };
  struct Entry {
    std::shared_ptr<Bucket> bucket;
    Clock::time_point lastSeen;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> limiters_;
  Clock::time_point lastSweep_{};
  std::vector<std::string> ownBuckets_;
  double rate_;
  int burst_;
};

// Checks "Authorization: Bearer <token>" and stores the claims on the request.
Middleware AuthMiddleware(std::string secret);

}  // namespace http
