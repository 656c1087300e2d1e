/*
 * Reads the environment into a Config, keeping each default when a variable is unset or empty, and
 * parses numbers strictly so a malformed value falls back instead of half-parsing. Numeric
 * settings are clamped to a positive range, the listening port is re-derived from its text, and a
 * short signing secret yields a warning text.
 */
#include "config/config.hpp"

#include <charconv>
#include <cstdlib>

namespace config {

// An unset variable and an empty one both come back as an empty string, so callers treat both as
// absent.
static std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool ParseWholeNumber(const std::string& text, long long& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Checking every character first rejects a second sign: "--5" would otherwise reach from_chars
  // as "-5" and come out as 5.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value too large for long long gives result_out_of_range here, so it fails instead of
  // wrapping.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = negative ? -v : v;
  return true;
}

// "0", "-3" or "abc" give the fallback; a value above max is clamped, e.g.
// JWT_EXPIRY_HOURS=1000000 becomes 876000.
static long long PositiveOr(const std::string& text, long long fallback, long long max) {
  long long v = 0;
  if (!ParseWholeNumber(text, v) || v < 1) return fallback;
  return v > max ? max : v;
}

Config Load() {
  Config c;
  if (auto v = Env("HOST"); !v.empty()) c.Host = v;
  if (auto v = Env("PORT"); !v.empty()) c.Port = v;
  c.JWTSecret = Env("JWT_SECRET");
  // Capped so that the expiry arithmetic can never overflow.
  c.JWTExpiry = std::chrono::hours(PositiveOr(Env("JWT_EXPIRY_HOURS"), 24, 24LL * 365 * 100));
  c.RateLimitPerMin = static_cast<int>(PositiveOr(Env("RATE_LIMIT_PER_MIN"), 60, 1'000'000'000));
  if (auto v = Env("DATA_DIR"); !v.empty()) c.DataDir = v;
  return c;
}

int MonitorPort(const Config& c) {
  long long v = 0;
  // Text outside 1..2147483647 falls back to 1987, so the cast below cannot overflow.
  if (!ParseWholeNumber(c.Port, v) || v < 1 || v > 2147483647) return 1987;
  return static_cast<int>(v);
}

std::optional<std::string> SecretWarning(const Config& c) {
  // An empty secret gives no warning here.
  if (c.JWTSecret.empty() || c.JWTSecret.size() >= kMinSecretBytes) return std::nullopt;
  return "warning: JWT_SECRET is shorter than " + std::to_string(kMinSecretBytes) +
         " bytes; make a longer one, e.g. with `head -c 48 /dev/urandom | base64`";
}

}  // namespace config
