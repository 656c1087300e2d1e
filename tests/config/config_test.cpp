// Configuration from the environment.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;

const char* const kVars[] = {"HOST",           "PORT",     "JWT_SECRET",
                             "JWT_EXPIRY_HOURS", "RATE_LIMIT_PER_MIN", "DATA_DIR"};

// Each case first unsets every name in kVars and then sets only its own pairs, and the expected
// Config is the default with just the fields that case changes. The cases show how values are
// read. An empty value counts as unset. HOST, PORT, DATA_DIR and JWT_SECRET are taken verbatim.
// Expiry and rate are accepted only as a whole positive decimal with an optional leading plus, so
// "+2" gives 2h. Zero, a negative, a fraction, blanks, hex, a bare sign or overflow all keep the
// default.
TEST(Config, LoadFromEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // every other variable unset
    config::Config want;
  };
  // Builds a default Config, lets the callback change the fields a case expects, and returns the
  // result, so each case spells out only its differences from the defaults.
  auto with = [](auto f) {
    config::Config c;
    f(c);
    return c;
  };
  const auto defaults = config::Config{};
  const Case cases[] = {
      {"nothing set", {}, defaults},
      {"empty values count as unset",
       {{"HOST", ""}, {"PORT", ""}, {"DATA_DIR", ""}, {"JWT_EXPIRY_HOURS", ""}, {"RATE_LIMIT_PER_MIN", ""}},
       defaults},
      {"pass-through",
       {{"HOST", "127.0.0.1"}, {"PORT", "9000"}, {"DATA_DIR", "/var/lib/torvane"}, {"JWT_SECRET", "s3cret"}},
       with([](auto& c) {
         c.Host = "127.0.0.1";
         c.Port = "9000";
         c.DataDir = "/var/lib/torvane";
         c.JWTSecret = "s3cret";
       })},
      {"port is not validated", {{"PORT", "abc"}}, with([](auto& c) { c.Port = "abc"; })},
      {"relative data dir", {{"DATA_DIR", "rel/dir"}}, with([](auto& c) { c.DataDir = "rel/dir"; })},
      {"expiry 0", {{"JWT_EXPIRY_HOURS", "0"}}, defaults},
      {"expiry abc", {{"JWT_EXPIRY_HOURS", "abc"}}, defaults},
      {"expiry -3", {{"JWT_EXPIRY_HOURS", "-3"}}, defaults},
      {"expiry +2", {{"JWT_EXPIRY_HOURS", "+2"}}, with([](auto& c) { c.JWTExpiry = 2h; })},
      {"expiry 1", {{"JWT_EXPIRY_HOURS", "1"}}, with([](auto& c) { c.JWTExpiry = 1h; })},
      {"expiry 168", {{"JWT_EXPIRY_HOURS", "168"}}, with([](auto& c) { c.JWTExpiry = 168h; })},
      {"expiry leading blank", {{"JWT_EXPIRY_HOURS", " 2"}}, defaults},
      {"expiry trailing blank", {{"JWT_EXPIRY_HOURS", "2 "}}, defaults},
      {"expiry fraction", {{"JWT_EXPIRY_HOURS", "2.5"}}, defaults},
      {"expiry sign only", {{"JWT_EXPIRY_HOURS", "+"}}, defaults},
      {"expiry overflow", {{"JWT_EXPIRY_HOURS", "99999999999999999999999"}}, defaults},
      {"rate 0", {{"RATE_LIMIT_PER_MIN", "0"}}, defaults},
      {"rate abc", {{"RATE_LIMIT_PER_MIN", "abc"}}, defaults},
      {"rate -3", {{"RATE_LIMIT_PER_MIN", "-3"}}, defaults},
      {"rate +2", {{"RATE_LIMIT_PER_MIN", "+2"}}, with([](auto& c) { c.RateLimitPerMin = 2; })},
      {"rate 600", {{"RATE_LIMIT_PER_MIN", "600"}}, with([](auto& c) { c.RateLimitPerMin = 600; })},
      {"rate leading blank", {{"RATE_LIMIT_PER_MIN", " 2"}}, defaults},
      {"rate hex", {{"RATE_LIMIT_PER_MIN", "0x10"}}, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvtest::ScopedEnv env;
    // Clearing every known variable first keeps values from the runner's own environment out of
    // the case; the case's pairs are set afterwards.
    for (const char* v : kVars) env.Set(v, std::nullopt);
    for (const auto& [k, v] : c.env) env.Set(k, v);
    const config::Config got = config::Load();
    EXPECT_EQ(got.Host, c.want.Host);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.JWTSecret, c.want.JWTSecret);
    EXPECT_EQ(got.JWTExpiry.count(), c.want.JWTExpiry.count());
    EXPECT_EQ(got.RateLimitPerMin, c.want.RateLimitPerMin);
    EXPECT_EQ(got.DataDir, c.want.DataDir);
  }
  // The documented defaults themselves.
  EXPECT_EQ(defaults.Host, "0.0.0.0");
  EXPECT_EQ(defaults.Port, "1987");
  EXPECT_EQ(defaults.JWTSecret, "");
  EXPECT_EQ(defaults.JWTExpiry, std::chrono::seconds(24h));
  EXPECT_EQ(defaults.RateLimitPerMin, 60);
  EXPECT_EQ(defaults.DataDir, "./data");
}

// A valid port is a decimal in 1..65535 with an optional plus, so "+80" gives 80. Anything else
// falls back to 1987, the number of the default Port: empty, zero, negative, blank-led, trailing
// letters or too large.
TEST(Config, MonitorPort) {
  struct Case {
    const char* port;
    int want;
  };
  const Case cases[] = {
      {"8080", 8080}, {"1987", 1987}, {"1", 1},      {"65535", 65535}, {"+80", 80},
      {"abc", 1987},  {"0", 1987},    {"-5", 1987},  {"", 1987},       {" 80", 1987},
      {"80a", 1987},  {"99999999999999999999", 1987},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    config::Config cfg;
    cfg.Port = c.port;
    EXPECT_EQ(config::MonitorPort(cfg), c.want);
  }
}

// Only a non-empty secret shorter than 32 bytes warns: 31 bytes warns and 32 does not. The message
// must name JWT_SECRET but must not contain the secret's text.
TEST(Config, SecretWarning) {
  struct Case {
    std::string secret;
    bool warned;
  };
  const Case cases[] = {
      {"", false},  // refused at start anyway
      {"Z", true},
      {std::string(31, 'x'), true},
      {std::string(32, 'x'), false},
      {std::string(64, 'x'), false},
  };
  for (const auto& c : cases) {
    // The trace shows the secret's length rather than the secret, so failure output never prints
    // it.
    SCOPED_TRACE(std::to_string(c.secret.size()) + " bytes");
    config::Config cfg;
    cfg.JWTSecret = c.secret;
    const auto w = config::SecretWarning(cfg);
    // As an ASSERT, a mismatch here ends the whole test, skipping the remaining cases.
    ASSERT_EQ(w.has_value(), c.warned);
    if (w) {
      EXPECT_NE(w->find("JWT_SECRET"), std::string::npos) << *w;
      EXPECT_EQ(w->find(c.secret), std::string::npos) << "the secret itself is never shown";
    }
  }
}

}  // namespace
