#pragma once
// Small text helpers shared by the HTTP layer and the report pages.
#include <string>
#include <string_view>
#include <utility>

namespace util {

// Text safe inside HTML, attribute values included: & < > " ' become
// entities.
std::string HtmlEscape(std::string_view s);

// Unicode white space (tab, line feed, vertical tab, form feed, carriage
// return, blank, U+0085, U+00A0 and the other White_Space code points).
bool IsSpaceRune(char32_t r);
// The first code point of s and its length in bytes; U+FFFD and 1 for a
// byte that does not start valid UTF-8, 0 and 0 for empty text.
std::pair<char32_t, size_t> FirstRune(std::string_view s);
// s without white space (as above) at both ends.
std::string_view TrimSpace(std::string_view s);
// s cut to its first n bytes followed by "..." when it is longer than n bytes.
std::string CutBytes(std::string_view s, size_t n);

}  // namespace util
