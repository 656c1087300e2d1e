// The front door's middleware in process: CORS, the per-address token
// bucket and the bearer-token check.
#include "http/middleware.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "http/token.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = http::RateLimiter::Clock;

// A header as the answer will carry it, the CORS ones included.
std::string Header(const http::Response& res, const std::string& name) {
  // Looks at explicitly set headers first, then at the shared kCORSHeaders table when the response
  // is flagged for CORS. An absent name yields an empty string.
  for (const auto& [k, v] : res.headers)
    if (k == name) return v;
  if (res.cors)
    for (const auto& h : http::kCORSHeaders)
      if (name == h.name) return h.value;
  return {};
}

// CORS headers go on every answer. Only the method spelled exactly OPTIONS counts as a preflight:
// it is answered at once with an empty 204, which stops the chain. Lower-case "options" passes on
// like any other method.
TEST(CorsMiddleware, SetsHeadersAndAnswersPreflight) {
  struct Case {
    const char* method;
    bool passes;
  };
  const Case cases[] = {{"GET", true}, {"POST", true}, {"DELETE", true}, {"OPTIONS", false},
                        {"options", true}, {"HEAD", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    http::Request req;
    req.method = c.method;
    req.path = "/api/alerts";
    http::Response res;
    // A true result means the chain continues to the next handler.
    EXPECT_EQ(http::CORSMiddleware(req, res), c.passes);
    EXPECT_EQ(Header(res, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(Header(res, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(Header(res, "Access-Control-Allow-Headers"), "Origin, Content-Type, Authorization");
    if (!c.passes) {
      EXPECT_EQ(res.status, 204);
      EXPECT_TRUE(res.body.empty());
      EXPECT_TRUE(res.written);
    } else {
      EXPECT_FALSE(res.written);
    }
  }
}

TEST(RateLimiter, TokenBucketPerAddress) {
  const Clock::time_point t0 = Clock::now();
  // 3 a second, burst 3 (a limit of 180 a minute).
  http::RateLimiter rl(3.0, 3);
  struct Step {
    const char* ip;
    Clock::duration at;  // since t0
    bool allowed;
  };
  const Step steps[] = {
      {"10.0.0.1", 0ms, true},
      {"10.0.0.1", 0ms, true},
      {"10.0.0.1", 0ms, true},
      {"10.0.0.1", 0ms, false},    // burst used up
      {"10.0.0.2", 0ms, true},     // another address has its own bucket
      {"10.0.0.1", 100ms, false},  // 0.3 of a token
      {"10.0.0.1", 340ms, true},   // 1.02 tokens
      {"10.0.0.1", 340ms, false},
      {"10.0.0.1", 10s, true},  // refilled, but never above the burst
      {"10.0.0.1", 10s, true},
      {"10.0.0.1", 10s, true},
      {"10.0.0.1", 10s, false},
      {"10.0.0.2", 10s, true},
      {"10.0.0.2", 10s, true},
      {"10.0.0.2", 10s, true},
      {"10.0.0.2", 10s, false},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++) + " " + s.ip);
    // Times are passed in explicitly, so the outcome does not depend on how fast the test runs.
    EXPECT_EQ(rl.Allow(s.ip, t0 + s.at), s.allowed);
  }
  EXPECT_EQ(rl.Size(), 2u);
}

// At one token per second with a burst of 60, 900 ms later only 0.9 token has been added, and at 1
// s exactly one request passes.
TEST(RateLimiter, SixtyAMinuteMeansBurstThenOneASecond) {
  const Clock::time_point t0 = Clock::now();
  http::RateLimiter rl(60 / 60.0, 60);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(rl.Allow("1.2.3.4", t0)) << i;
  EXPECT_FALSE(rl.Allow("1.2.3.4", t0));
  EXPECT_TRUE(rl.Allow("5.6.7.8", t0));
  EXPECT_FALSE(rl.Allow("1.2.3.4", t0 + 900ms));
  EXPECT_TRUE(rl.Allow("1.2.3.4", t0 + 1s));
  EXPECT_FALSE(rl.Allow("1.2.3.4", t0 + 1s));
}

// Entries idle for more than ten minutes are removed whenever any address makes a request, and
// exactly ten minutes is kept. At 30 min both "old" (last seen at 10min+3s) and "recent" have been
// idle too long, which leaves only "third".
TEST(RateLimiter, StaleEntriesAreSweptByLaterRequests) {
  const Clock::time_point t0 = Clock::now();
  http::RateLimiter rl(5 / 60.0, 5);
  for (int i = 0; i < 5; ++i) rl.Allow("old", t0);
  EXPECT_FALSE(rl.Allow("old", t0));
  // "old" has been idle 5 minutes here and is kept.
  rl.Allow("recent", t0 + 5min);
  EXPECT_EQ(rl.Size(), 2u);
  // Exactly ten minutes silent: kept.
  rl.Allow("recent", t0 + 10min);
  EXPECT_EQ(rl.Size(), 2u);
  // More than ten minutes: dropped by the next request from anyone.
  rl.Allow("recent", t0 + 10min + 2s);
  EXPECT_EQ(rl.Size(), 1u);
  // It comes back with a full bucket.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rl.Allow("old", t0 + 10min + 3s)) << i;
  EXPECT_FALSE(rl.Allow("old", t0 + 10min + 3s));
  EXPECT_EQ(rl.Size(), 2u);
  rl.Allow("third", t0 + 30min);
  EXPECT_EQ(rl.Size(), 1u);
}

// Handler keys the bucket by peerIP. With a burst of 1, the second request finds the bucket empty
// and gets a JSON 429 that stops the chain, while another address still passes.
TEST(RateLimiter, MiddlewareAnswers429) {
  http::RateLimiter rl(1 / 60.0, 1);
  auto mw = rl.Handler();
  http::Request req;
  req.method = "GET";
  req.peerIP = "127.0.0.1";
  http::Response first;
  EXPECT_TRUE(mw(req, first));
  EXPECT_FALSE(first.written);
  http::Response second;
  EXPECT_FALSE(mw(req, second));
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, R"({"error":"rate limit exceeded"})");
  EXPECT_EQ(second.contentType, "application/json; charset=utf-8");
  req.peerIP = "127.0.0.2";
  http::Response other;
  EXPECT_TRUE(mw(req, other));
}

// Only the exact scheme "Bearer" followed by one blank and a token is read. Other case or a tab
// counts as a missing header, while a malformed, wrongly signed, alg none or expired token gives
// the invalid-token error. HS512 is accepted alongside HS256. A passing request gets userID and
// username from the claims, and a refused one keeps userID at 0.
TEST(AuthMiddleware, Table) {
  const std::string secret = "unit-secret";
  const std::string good = auth::GenerateToken(7, "admin", secret, 1h);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Claims are built by hand so that exp can be put in the past or the near future for SignRaw.
  auto payload = [&](int64_t exp) {
    return R"({"user_id":7,"username":"admin","iss":"torvane-monitor","exp":)" +
           std::to_string(exp) + "}";
  };
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const char* kMissing = "missing or invalid authorization header";
  const char* kInvalid = "invalid or expired token";
  struct Case {
    const char* name;
    std::optional<std::string> header;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"valid", "Bearer " + good, nullptr},
      {"no header", std::nullopt, kMissing},
      {"empty header", "", kMissing},
      {"lower-case scheme", "bearer " + good, kMissing},
      {"upper-case scheme", "BEARER " + good, kMissing},
      {"scheme alone", "Bearer", kMissing},
      {"tab instead of blank", "Bearer\t" + good, kMissing},
      // Header values are stored without surrounding blanks (as they are
      // parsed off the wire), so "Bearer " arrives as the bare scheme and a
      // blank after the token disappears.
      {"scheme and blank only", "Bearer ", kMissing},
      {"token with a trailing blank", "Bearer " + good + " ", nullptr},
      {"token with a leading blank", "Bearer  " + good, kInvalid},
      {"garbage", "Bearer abc", kInvalid},
      {"truncated", "Bearer " + good.substr(0, good.size() - 2), kInvalid},
      {"other secret", "Bearer " + auth::GenerateToken(7, "admin", "other", 1h), kInvalid},
      {"alg none",
       "Bearer " + auth::detail::SignRaw(R"({"alg":"none","typ":"JWT"})", payload(now + 60), "none",
                                         secret),
       kInvalid},
      {"expired", "Bearer " + auth::detail::SignRaw(hs256, payload(now - 1), "HS256", secret),
       kInvalid},
      {"HS512", "Bearer " + auth::detail::SignRaw(R"({"alg":"HS512","typ":"JWT"})", payload(now + 60),
                                                  "HS512", secret),
       nullptr},
  };
  auto mw = http::AuthMiddleware(secret);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::BeastRequest raw;
    // Leaving the field unset is how a request without any Authorization header is made, since the
    // middleware reads it from the raw Beast request.
    if (c.header) raw.set(boost::beast::http::field::authorization, *c.header);
    http::Request req;
    req.method = "GET";
    req.path = "/api/me";
    req.raw = &raw;
    http::Response res;
    const bool passed = mw(req, res);
    if (!c.error) {
      EXPECT_TRUE(passed) << res.body;
      EXPECT_EQ(req.userID, 7);
      EXPECT_EQ(req.username, "admin");
      continue;
    }
    EXPECT_FALSE(passed);
    EXPECT_EQ(res.status, 401);
    // The refusal body is a JSON object holding a single error text.
    EXPECT_EQ(res.body, std::string(R"({"error":")") + c.error + "\"}");
    EXPECT_EQ(req.userID, 0);
  }
}

}  // namespace
