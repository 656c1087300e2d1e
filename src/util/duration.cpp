#include "util/duration.hpp"

#include <cstdint>
#include <limits>

namespace util {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// Reads leading decimal digits into v; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& v, bool& any) {
  v = 0;
  any = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > kMaxMagnitude / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kMaxMagnitude) return false;
    any = true;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits of a fraction as f / scale; digits beyond what fits are
// read but ignored.
void LeadingFraction(std::string_view& s, uint64_t& f, double& scale, bool& any) {
  f = 0;
  scale = 1;
  any = false;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    any = true;
    if (overflow) continue;
    if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    f = f * 10 + static_cast<uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    uint64_t v = 0, f = 0;
    double scale = 1;
    bool pre = false, post = false;
    if (!LeadingInt(s, v, pre)) return std::nullopt;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      LeadingFraction(s, f, scale, post);
    }
    if (!pre && !post) return std::nullopt;  // "." alone
    // The unit: everything up to the next digit or '.'.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::nullopt;  // missing unit
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& k : kUnits)
      if (k.name == name) unit = &k;
    if (!unit) return std::nullopt;
    if (v > kMaxMagnitude / unit->nanos) return std::nullopt;
    v *= unit->nanos;
    if (f > 0) {
      // Fractions are exact enough in double for any whole-nanosecond result.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit->nanos) / scale));
      if (v > kMaxMagnitude) return std::nullopt;
    }
    total += v;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  if (total == kMaxMagnitude) {
    if (!neg) return std::nullopt;
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  }
  int64_t n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

namespace {

// Writes v / 10^prec into the tail of buf as a fraction with trailing zeros
// removed; returns the new start and leaves v / 10^prec in v.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u < 1000) {
      buf[w] = 'n';
    } else if (u < 1000000) {
      // "µs" with the micro sign U+00B5.
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
      prec = 3;
    } else {
      buf[w] = 'm';
      prec = 6;
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace util
