/*
 * Reads the value a rule metric names from a metrics snapshot and turns values into the text
 * alerts show. shapeOf picks the style for each metric: one decimal with "%", a byte rate in
 * binary units, or two decimals. formatAlertMessage joins the display name, the upper-cased level
 * and the formatted value and threshold into a title and message. toUpper decodes UTF-8 one code
 * point at a time, maps its case and encodes it again. The only shared state is the C.UTF-8
 * locale, made once on first use.
 */
#include "alerts/format.hpp"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace alerts {

namespace {

// The larger of two numbers; NaN when either is NaN, +0 over -0.
double maxOf(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  // Equal values can still be +0 and -0; when a is -0, b is returned, so maxOf(-0.0, 0.0) gives
  // 0.0.
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

double percentOf(uint64_t used, uint64_t total) {
  // A total of zero gives 0 instead of 0/0. For example, used 512 and total 2048 give 25.
  if (total == 0) return 0;
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

enum class Shape { Percent, Load, ByteRate, Other };

// Matching is exact; "load" and unknown names both fall to the two-decimal form.
Shape shapeOf(std::string_view metric) {
  if (metric == kMetricCPU || metric == kMetricRAM || metric == kMetricDisk) return Shape::Percent;
  if (metric == kMetricLoad) return Shape::Load;
  if (metric == kMetricDiskIO || metric == kMetricNetwork) return Shape::ByteRate;
  return Shape::Other;
}

// Example: U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) is 0xC3, then 0x80|(0xE9&0x3F) is
// 0xA9.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at s[i]; advances i. Invalid, overlong or
// surrogate sequences give U+FFFD and consume one byte.
char32_t decodeUTF8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0, min = 0;
  // The lead byte's high bits give the length. min is the smallest code point that needs that
  // length, so the overlong 0xC0 0x80 decodes to 0 < 0x80 and is rejected.
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  // A lead byte with no valid pattern, or a sequence cut off by the end of the text, consumes one
  // byte, so the next byte is read again as a lead.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// glibc's built-in C.UTF-8 carries the full simple case mapping, whatever
// locale the process runs in. Without it only ASCII is mapped.
locale_t utf8Locale() {
  // newlocale returns (locale_t)0 when the locale is missing; toUpper tests for that and then maps
  // only ASCII.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

double metricValue(std::string_view metric, const models::MetricsSnapshot& s) {
  if (metric == kMetricCPU) return s.CPUPercent;
  if (metric == kMetricRAM) return percentOf(s.MemoryUsed, s.MemoryTotal);
  if (metric == kMetricDisk) return percentOf(s.DiskUsed, s.DiskTotal);
  if (metric == kMetricLoad) return s.Load1;
  if (metric == kMetricDiskIO) return maxOf(s.DiskReadRate, s.DiskWriteRate);
  if (metric == kMetricNetwork) return maxOf(s.NetworkRxRate, s.NetworkTxRate);
  return 0;
}

std::string metricDisplayName(std::string_view metric) {
  if (metric == kMetricCPU) return "CPU";
  if (metric == kMetricRAM) return "Memory";
  if (metric == kMetricDisk) return "Disk";
  if (metric == kMetricLoad) return "Load Average";
  if (metric == kMetricDiskIO) return "Disk I/O";
  if (metric == kMetricNetwork) return "Network";
  return std::string(metric);
}

std::string formatFixed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits.
  char buf[400];
  // n is the length the full text needs; if it exceeds the buffer, the next line keeps only what
  // was written.
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

std::string formatBytes(double b) {
  // Values below 1024 print as whole bytes ("512 B"); negative values land here too.
  if (b < 1024) return formatFixed(b, 0) + " B";
  static constexpr char kUnits[] = "KMGTPE";
  constexpr int kLast = 6;
  double div = 1024;
  int exp = 1;
  // Past E there is no letter: the quotient simply grows (NaN and +Inf
  // end here too, without looping for ever).
  while (exp < kLast && b / div >= 1024) {
    div *= 1024;
    ++exp;
  }
  std::string out = formatFixed(b / div, 1);
  out += ' ';
  out += kUnits[exp - 1];
  out += 'B';
  return out;
}

std::string formatMetricValue(std::string_view metric, double v) {
  switch (shapeOf(metric)) {
    case Shape::Percent:
      return formatFixed(v, 1) + "%";
    case Shape::ByteRate:
      return formatBytes(v) + "/s";
    case Shape::Load:
    case Shape::Other:
      break;
  }
  return formatFixed(v, 2);
}

AlertText formatAlertMessage(const models::AlertRule& rule, double value) {
  const std::string name = metricDisplayName(rule.Metric);
  AlertText t;
  t.title = toUpper(rule.Level) + " " + name + " Alert";
  // The threshold goes through the same metric style as the value, so both carry the same unit.
  t.message = name + " is at " + formatMetricValue(rule.Metric, value) +
              " (threshold: " + formatMetricValue(rule.Metric, rule.Threshold) + ")";
  return t;
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t cp = decodeUTF8(s, i);
    // ASCII is mapped by arithmetic even without the locale. U+FFFD is left as it is, and
    // towupper_l returns code points with no mapping unchanged.
    if (cp >= 'a' && cp <= 'z') {
      cp -= 'a' - 'A';
    } else if (cp >= 0x80 && cp != 0xFFFD && loc != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    }
    appendUTF8(out, cp);
  }
  return out;
}

}  // namespace alerts
