/*
 * Small text helpers. HtmlEscape replaces the five markup characters with entities. FirstRune
 * decodes one UTF-8 code point. TrimSpace uses FirstRune moving forward and TrailingSpace moving
 * backward to strip Unicode white space from both ends without copying. CutBytes counts bytes
 * only, so a cut can fall inside a multi-byte code point.
 */
#include "util/text.hpp"

#include <utility>

namespace util {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Lead bytes outside C2 to F4 are rejected up front. `min` rejects the remaining overlong forms:
// E0 80 80 decodes to 0, which is below 0x800. Surrogates and values past 10FFFF also give U+FFFD.
// Invalid input always reports length 1, so callers advance by one byte.
std::pair<char32_t, size_t> FirstRune(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of s is invalid.
  if (s.size() < n) return {0xFFFD, 1};
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

namespace {

// Length in bytes of the white space code point that ends s, 0 when none.
size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  // Back over up to three continuation bytes to the start of the last code point.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  // Example: for s ending in E3 80 80, start moves back two bytes and FirstRune returns U+3000
  // with length 3. That equals the tail length, so 3 is returned.
  auto [r, len] = FirstRune(s.substr(start));
  if (len != s.size() - start) return 0;  // not one whole code point
  return IsSpaceRune(r) ? len : 0;
}

}  // namespace

// Invalid bytes decode to U+FFFD, which is not white space, so trimming stops at them. The second
// loop removes one trailing code point per pass. The result views the storage of s.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, len] = FirstRune(s);
    if (!IsSpaceRune(r)) break;
    s.remove_prefix(len);
  }
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

// A cut result is n + 3 bytes long. For nonempty s, n of 0 gives just "...".
std::string CutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "...";
  return out;
}

}  // namespace util
