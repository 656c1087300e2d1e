/*
 * Provides the chain steps that run before a handler: each one returns true to let the request
 * continue, or writes an answer and returns false. The rate limiter keeps one token bucket per
 * client key in a map guarded by a single mutex. Each bucket has its own lock for the refill and
 * take.
 */
#include "http/middleware.hpp"

#include <algorithm>

#include "http/token.hpp"

namespace http {

bool CORSMiddleware(Request& req, Response& res) {
  res.cors = true;
  // Preflight requests end here with 204, and the cors flag set above makes them carry the CORS
  // headers.
  if (req.method == "OPTIONS") {
    res.Empty(204);
    return false;
  }
  return true;
}

bool RateLimiter::Allow(const std::string& ip, Clock::time_point now) {
  std::shared_ptr<Bucket> bucket;
  {
    std::lock_guard lk(mu_);
    auto it = limiters_.find(ip);
    if (it == limiters_.end()) {
      auto b = std::make_shared<Bucket>();
      b->tokens = burst_;
      b->last = now;
      it = limiters_.emplace(ip, Entry{std::move(b), now}).first;
    }
    it->second.lastSeen = now;
    // The bucket is held as a shared_ptr, so a sweep that erases its entry cannot free it during
    // the refill below, and the map lock can be released first.
    bucket = it->second.bucket;
    // Entries silent for ten minutes are dropped. The walk runs at most once
    // a second so that a flood of addresses cannot make every request pay
    // for the whole map.
    if (now - lastSweep_ >= std::chrono::seconds(1)) {
      lastSweep_ = now;
      for (auto e = limiters_.begin(); e != limiters_.end();) {
        if (now - e->second.lastSeen > std::chrono::minutes(10))
          e = limiters_.erase(e);
        else
          ++e;
      }
    }
  }
  std::lock_guard lk(bucket->mu);
  double elapsed = std::chrono::duration<double>(now - bucket->last).count();
  // If now is earlier than last, last is not moved back and no tokens are removed. For example,
  // with rate 2 and burst 5, 0.4 tokens plus 0.5 s elapsed give 1.4, so the request passes and
  // leaves 0.4.
  if (elapsed > 0) {
    bucket->tokens = std::min<double>(burst_, bucket->tokens + elapsed * rate_);
    bucket->last = now;
  }
  if (bucket->tokens >= 1) {
    bucket->tokens -= 1;
    return true;
  }
  return false;
}

size_t RateLimiter::Size() const {
  std::lock_guard lk(mu_);
  return limiters_.size();
}

Middleware RateLimiter::Handler() {
  // The lambda captures this, so the limiter must outlive every router that holds the middleware.
  return [this](Request& req, Response& res) {
    bool allowed = false;
    if (!ownBuckets_.empty() &&
        std::find(ownBuckets_.begin(), ownBuckets_.end(), req.path) != ownBuckets_.end())
      // A line break cannot occur in an address, so the keys never meet.
      allowed = Allow(req.peerIP + "\n" + req.path);
    else
      allowed = Allow(req.peerIP);
    if (allowed) return true;
    res.Error(429, "rate limit exceeded");
    return false;
  };
}

Middleware AuthMiddleware(std::string secret) {
  auto verifier = std::make_shared<auth::TokenVerifier>(std::move(secret));
  return [verifier](Request& req, Response& res) {
    std::string_view h = req.Header("Authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    if (h.empty() || h.substr(0, kPrefix.size()) != kPrefix) {
      res.Error(401, "missing or invalid authorization header");
      return false;
    }
    try {
      auth::Claims c = verifier->Verify(h.substr(kPrefix.size()));
      req.userID = c.UserID;
      req.username = c.Username;
    } catch (const std::exception&) {
      res.Error(401, "invalid or expired token");
      return false;
    }
    return true;
  };
}

}  // namespace http
