// HTML escaping, white space trimming and byte cuts.
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, HtmlEscape) {
  EXPECT_EQ(util::HtmlEscape("<script>alert('x&y')</script> \"q\""),
            "&lt;script&gt;alert(&#39;x&amp;y&#39;)&lt;/script&gt; &#34;q&#34;");
  EXPECT_EQ(util::HtmlEscape("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(Text, TrimSpace) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  hello  ", "hello"},
      {"\t\r\nx y\n", "x y"},
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},        // U+00A0
      {"\xE3\x80\x80ideo\xE3\x80\x80", "ideo"},  // U+3000
      {"", ""},
      {"   ", ""},
      {"\xC3\xA9", "\xC3\xA9"},  // a letter that ends in a continuation byte
      {"x\x80", "x\x80"},        // a stray continuation byte is not space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(util::TrimSpace(c.in), c.want);
  }
}

TEST(Text, CutBytes) {
  std::string s80(80, 'a'), s81(81, 'a');
  EXPECT_EQ(util::CutBytes(s80, 80), s80);
  EXPECT_EQ(util::CutBytes(s81, 80), s80 + "...");
  EXPECT_EQ(util::CutBytes("", 80), "");
}

}  // namespace
