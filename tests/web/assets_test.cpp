/*
 * Tests the table of embedded web files through web::Find, which returns the bytes for an exact
 * name, and web::Names, which lists every name in the table. The checks cover the entry page's
 * required markup, exact-match lookup and the sorted list of names. They also check that every
 * /assets/ link in the entry page resolves within the table. TORVANE_WEB_FROM_NPM decides which
 * source directory the favicon is compared against and whether the bundle test runs or is skipped.
 */
#include "web/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// The entry page must carry its title, the element with id root and the link to the favicon.
TEST(WebAssets, EntryPageIsPresent) {
  const auto page = web::Find("index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<title>Torvane Monitor</title>"), std::string_view::npos);
  EXPECT_NE(page->find("id=\"root\""), std::string_view::npos);
  EXPECT_NE(page->find("href=\"/favicon.svg\""), std::string_view::npos);
}

TEST(WebAssets, FaviconIsAnSvg) {
  const auto icon = web::Find("favicon.svg");
  ASSERT_TRUE(icon.has_value());
  EXPECT_NE(icon->find("<svg"), std::string_view::npos);
}

// Near-miss names are all absent, including the bare directory "assets" and "assets/", so
// directories are not entries.
TEST(WebAssets, UnknownNamesAreAbsent) {
  EXPECT_FALSE(web::Find("").has_value());
  EXPECT_FALSE(web::Find("missing.js").has_value());
  EXPECT_FALSE(web::Find("assets").has_value());
  EXPECT_FALSE(web::Find("assets/").has_value());
  EXPECT_FALSE(web::Find("index.htm").has_value());
  EXPECT_FALSE(web::Find("index.html.gz").has_value());
}

// Names are not normalized: a leading slash, a dot segment, a different case or a parent segment
// all miss. The explicit length of 11 keeps the trailing NUL in the view, and that name misses as
// well.
TEST(WebAssets, LookupIsExact) {
  EXPECT_FALSE(web::Find("/index.html").has_value());
  EXPECT_FALSE(web::Find("./index.html").has_value());
  EXPECT_FALSE(web::Find("INDEX.HTML").has_value());
  EXPECT_FALSE(web::Find("assets/../index.html").has_value());
  EXPECT_FALSE(web::Find(std::string_view("index.html\0", 11)).has_value());
}

TEST(WebAssets, NamesAreSortedAndEachIsFound) {
  const auto names = web::Names();
  ASSERT_FALSE(names.empty());
  // The list must be in sorted order, and every listed name must resolve without a leading slash.
  EXPECT_TRUE(std::ranges::is_sorted(names));
  for (const auto name : names) {
    const auto bytes = web::Find(name);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_FALSE(name.starts_with("/")) << name;
  }
  EXPECT_NE(std::ranges::find(names, "index.html"), names.end());
  EXPECT_NE(std::ranges::find(names, "favicon.svg"), names.end());
}

#ifdef TORVANE_SOURCE_DIR
// The embedded bytes are exactly the icon's source file (the npm build copies it unchanged).
TEST(WebAssets, FaviconBytesMatchTheSourceFile) {
  const std::string path = std::string(TORVANE_SOURCE_DIR) +
                           (TORVANE_WEB_FROM_NPM ? "/web/public/favicon.svg" : "/web/fallback/favicon.svg");
  // The file is opened in binary mode so that its bytes are compared exactly as they are stored.
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const auto icon = web::Find("favicon.svg");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(*icon, bytes.str());
}
#endif

// Every /assets/... file the entry page refers to is part of the tree.
TEST(WebAssets, EntryPageReferencesResolve) {
  const auto page = web::Find("index.html");
  ASSERT_TRUE(page.has_value());
  std::size_t pos = 0;
  // Each match is a quote followed by /assets/. Adding 2 skips the quote and the slash, so a match
  // at pos 10 gives start 12 and the table form "assets/...". Setting pos to the closing quote
  // resumes the search after that name.
  while ((pos = page->find("\"/assets/", pos)) != std::string_view::npos) {
    const auto start = pos + 2;
    const auto end = page->find('"', start);
    ASSERT_NE(end, std::string_view::npos);
    const std::string name(page->substr(start, end - start));
    EXPECT_TRUE(web::Find(name).has_value()) << name;
    pos = end;
  }
}

TEST(WebAssets, BundleIsPresentWhenBuiltWithNpm) {
  // A build with the fallback console has no bundle, so this test is skipped.
  if (!TORVANE_WEB_FROM_NPM) GTEST_SKIP() << "built with the fallback console";
  const auto names = web::Names();
  const auto is_asset = [](std::string_view n) { return n.starts_with("assets/"); };
  EXPECT_NE(std::ranges::find_if(names, is_asset), names.end());
  const auto has = [&](std::string_view suffix) {
    return std::ranges::any_of(names, [&](std::string_view n) {
      // The bundle's script and stylesheet are expected under names that begin with assets/index-
      // and end in .js or .css.
      return n.starts_with("assets/index-") && n.ends_with(suffix);
    });
  };
  EXPECT_TRUE(has(".js"));
  EXPECT_TRUE(has(".css"));
  const auto page = web::Find("index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("src=\"/assets/index-"), std::string_view::npos);
}

}  // namespace
