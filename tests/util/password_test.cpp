/*
 * Tests password rules, UTF-8 code point counting, the Unicode category tables and bcrypt hashing,
 * each as a table of cases run in a loop. IsValidPassword is checked for the character classes it
 * needs and its minimum length. CodePointCount is checked for how it counts bytes that are not
 * valid UTF-8. ComparePassword is checked against fixed hashes, and HashPassword output is read
 * back through ComparePassword so the two are tested together.
 */
#include "util/password.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/unicode_tables.hpp"

namespace {

using namespace std::string_literals;

// One IsValidPassword case: a label for failure output, the password bytes, and the expected
// verdict.
struct RuleCase {
  const char* name;
  std::string password;
  bool valid;
};

// The rule needs a letter of category Lu, one of Ll and a decimal digit (Nd), with length counted
// in bytes. "Жжжжж५" has six characters but 13 bytes and passes, while "Жж٣" is only 6 bytes and
// fails. Invalid UTF-8 bytes count toward length but toward no class.
TEST(PasswordTest, IsValidPassword) {
  const std::vector<RuleCase> cases = {
      {"upper, lower and digit", "Abcdefg1", true},
      {"eight lower-case letters", "abcdefgh", false},
      {"seven characters", "Abcdef1", false},
      {"digits only", "12345678", false},
      {"upper and digit only", "ABCDEFG1", false},
      {"upper and lower only", "Abcdefgh", false},
      {"lower and digit only", "abcdefg1", false},
      {"empty", "", false},
      {"symbols allowed", "A1b !#$%", true},
      {"Cyrillic capital, Latin small, Arabic-Indic digit", "Жabcdefg٣", true},
      {"Cyrillic only: upper, lower, Devanagari digit", "Жжжжж५", true},
      {"three classes but only 6 bytes", "Жж٣", false},
      {"fullwidth digit counts (Nd)", "Abcdefg１", true},
      {"superscript two is not a decimal digit (No)", "Abcdefg²", false},
      {"Roman numeral is not a decimal digit (Nl)", "AbcdefgⅧ", false},
      {"title-case letter is not upper case (Lt)", "ǅbcdefg1", false},
      {"Greek capital sigma with small sigma", "Σσσσσ9", true},
      {"invalid UTF-8 counts as nothing", "\xff\xfe\xfd\xfc" "a1\xc3", false},
      {"invalid UTF-8 alongside all three", "\xff" "Ab1\xc0\x80xyz", true},
      {"NUL byte is only another character", "Abc\0defg1"s, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(util::IsValidPassword(tc.password), tc.valid)
        << tc.name << ": \"" << tc.password << "\"";
  }
}

struct CountCase {
  const char* name;
  std::string text;
  size_t count;
};

// Each byte that does not start a well-formed sequence counts as one code point. For example,
// "\xe2\x82" "a" is a truncated lead, a stray continuation and 'a', so 3. Overlong forms,
// surrogates and values past U+10FFFF are counted byte by byte the same way.
TEST(PasswordTest, CodePointCount) {
  const std::vector<CountCase> cases = {
      {"empty", "", 0},
      {"ASCII", "abcdefg", 7},
      {"two-byte", "Жж٣", 3},
      {"three-byte", "€€", 2},
      {"four-byte", "\xf0\x9f\x98\x80", 1},
      {"stray continuation byte", "\x80", 1},
      {"invalid lead byte", "\xff", 1},
      {"truncated three-byte sequence", "\xe2\x82" "a", 3},
      {"overlong NUL", "\xc0\x80", 2},
      {"overlong three-byte", "\xe0\x80\xaf", 3},
      {"encoded surrogate", "\xed\xa0\x80", 3},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 4},
      {"largest code point", "\xf4\x8f\xbf\xbf", 1},
      {"seven characters in 14 bytes", "ЖЖЖЖЖЖЖ", 7},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(util::CodePointCount(tc.text), tc.count) << tc.name;
  }
}

// Each table must be sorted and disjoint, with first <= last inside every range.
TEST(PasswordTest, UnicodeTablesAreSortedAndDisjoint) {
  auto check = [](const auto& ranges, const char* name) {
    for (size_t i = 0; i < std::size(ranges); ++i) {
      EXPECT_LE(ranges[i].first, ranges[i].last) << name << " range " << i;
      if (i > 0) {
        // The +1 also rejects ranges that touch, such as one ending at 0x5A followed by one
        // starting at 0x5B, so adjacent ranges must be merged into one.
        EXPECT_LT(ranges[i - 1].last + 1, ranges[i].first) << name << " range " << i;
      }
    }
  };
  check(util::unicode::kUpperRanges, "Lu");
  check(util::unicode::kLowerRanges, "Ll");
  check(util::unicode::kDigitRanges, "Nd");
}

// Hashes made by other bcrypt implementations or with fixed salts, so that the
// expected outputs do not depend on this code.
// The "$2a$05$CCC..." and "$2a$05$XXX..." values are published bcrypt test
// vectors; "$2b$04$abc..." was computed once with libxcrypt for
// "correct horse" (the $2a$ and $2y$ spellings are the same hash for an
// ASCII password); the "$6$" hash is libxcrypt's SHA-512 crypt of
// "correct horse", which must not be accepted as a bcrypt hash.
struct CompareCase {
  const char* name;
  std::string hash;
  std::string password;
  bool match;
};

TEST(PasswordTest, ComparePassword) {
  // kB is a 60-character cost-4 hash. substr(4) keeps everything after "$2b$" so the prefix can be
  // swapped, and substr(7) keeps the salt and digest after "$2b$04$".
  const std::string kB = "$2b$04$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6e";
  const std::string kA = "$2a$" + kB.substr(4);
  const std::string kY = "$2y$" + kB.substr(4);
  // Same salt with unused low bits set in its last character ('u' -> 'v').
  std::string nonCanonicalSalt = kB;
  // The 22 salt characters start at index 7, so index 28 is the last of them.
  nonCanonicalSalt[28] = 'v';

  // Only the $2a$, $2b$ and $2y$ prefixes with costs 4 to 31 are accepted. The whole string must
  // be exactly a well-formed bcrypt hash: any extra, missing or out-of-alphabet character gives
  // false.
  const std::vector<CompareCase> cases = {
      {"published $2a$ vector", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"published $2a$ vector, second", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U", true},
      {"published $2a$ vector, wrong password", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*", false},
      {"$2b$", kB, "correct horse", true},
      {"$2a$", kA, "correct horse", true},
      {"$2y$", kY, "correct horse", true},
      {"$2b$ wrong password", kB, "correct horsE", false},
      {"$2b$ empty password", kB, "", false},
      {"non-canonical last salt character", nonCanonicalSalt, "correct horse", true},
      {"password with a NUL after the real one", kB, "correct horse\0x"s, false},
      {"digest altered", kB.substr(0, 59) + "a", "correct horse", false},
      {"$2x$ is not accepted", "$2x$" + kB.substr(4), "correct horse", false},
      {"cost below 4", "$2b$03$" + kB.substr(7), "correct horse", false},
      {"cost above 31", "$2b$32$" + kB.substr(7), "correct horse", false},
      {"truncated hash", kB.substr(0, 59), "correct horse", false},
      {"hash with trailing newline", kB + "\n", "correct horse", false},
      {"character outside the alphabet", kB.substr(0, 40) + "-" + kB.substr(41), "correct horse", false},
      {"empty hash", "", "correct horse", false},
      {"garbage", "not a bcrypt hash at all", "correct horse", false},
      {"valid SHA-512 crypt hash of the same password", "$6$saltsalt$hRM5XZ86KXEw9UOmjigeVqFgULtFB2sgpC9lXQDfMib3Zgw7mEiUvBJI2EplzfAqxL5Vvwp2scFtv/uamSo5z0", "correct horse", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(util::ComparePassword(tc.hash, tc.password), tc.match) << tc.name;
  }
}

// Without a cost argument HashPassword uses cost 10 and returns the 60-character $2b$ form.
TEST(PasswordTest, HashAtDefaultCost) {
  const std::string h = util::HashPassword("Abcdefg1");
  EXPECT_EQ(h.rfind("$2b$10$", 0), 0u) << h;
  EXPECT_EQ(h.size(), 60u) << h;
  EXPECT_TRUE(util::ComparePassword(h, "Abcdefg1"));
}

struct HashCase {
  const char* name;
  std::string password;
  int cost;
  bool throws;
};

// PasswordError is thrown for more than 72 bytes, an embedded NUL, or a cost outside 4 to 31. The
// 37 "Ж" row is 74 bytes, showing the limit counts bytes, not characters.
TEST(PasswordTest, HashPassword) {
  const std::vector<HashCase> cases = {
      {"ordinary", "Abcdefg1", 4, false},
      {"empty", "", 4, false},
      {"non-ASCII", "Жabcdefg٣", 4, false},
      {"72 bytes", std::string(71, 'a') + "B", 4, false},
      {"73 bytes", std::string(72, 'a') + "B", 4, true},
      {"37 two-byte characters (74 bytes)", [] { std::string s; for (int i = 0; i < 37; ++i) s += "Ж"; return s; }(), 4, true},
      {"NUL byte", "Abc\0defg1"s, 4, true},
      {"cost 3", "Abcdefg1", 3, true},
      {"cost 32", "Abcdefg1", 32, true},
  };
  for (const auto& tc : cases) {
    std::string h;
    // A throw is correct only for rows marked throws; continue then skips the checks below, which
    // need a hash.
    try {
      h = util::HashPassword(tc.password, tc.cost);
    } catch (const util::PasswordError& e) {
      EXPECT_TRUE(tc.throws) << tc.name << ": threw \"" << e.what() << "\"";
      continue;
    }
    ASSERT_FALSE(tc.throws) << tc.name << ": did not throw";
    EXPECT_EQ(h.rfind("$2b$04$", 0), 0u) << tc.name << ": " << h;
    EXPECT_TRUE(util::ComparePassword(h, tc.password)) << tc.name;
    // Prefixing "x" must break the match, including for the empty password.
    EXPECT_FALSE(util::ComparePassword(h, "x" + tc.password)) << tc.name;
    // Hashing the same password again must give a different string, since each call draws a new
    // salt.
    EXPECT_NE(util::HashPassword(tc.password, tc.cost), h) << tc.name << ": salt must be random";
  }
}

}  // namespace
