/*
 * Tests how tokens are made and checked. A round trip through GenerateToken fixes the header, the
 * claim order and the unpadded encoding. A table of ParseToken cases is matched by the prefix of
 * the error message, and a table of cases covers Base64URLDecode. TokenVerifier is tested for
 * remembering only tokens that passed, for a bound on how many it keeps, and for still ending a
 * remembered token at its expiry. SignRaw builds tokens from any raw header, payload and
 * algorithm, so these tests can feed in tokens that GenerateToken itself would not make.
 */
#include "http/token.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using auth::Claims;
using auth::ParseToken;
using auth::TokenError;
using auth::detail::Base64URLEncode;
using auth::detail::SignRaw;

// One secret is used for signing and parsing unless a case gives another.
const std::string kSecret = "test-secret-with-enough-bytes";
const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// Whole seconds, rounded down, to match the integer exp and iat values the tokens carry.
int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// extra must be ready-made "key":value text; for example, Payload("\"exp\":5") gives the three
// base claims followed by ,"exp":5 before the closing brace.
std::string Payload(const std::string& extra = "") {
  std::string p = R"({"user_id":7,"username":"admin","iss":"torvane-monitor")";
  if (!extra.empty()) p += "," + extra;
  return p + "}";
}

// Splits a compact token into its three parts (the test tokens always have them).
std::vector<std::string> Parts(const std::string& token) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    // When no dot is left, dot is npos, so dot - start wraps to a huge count and substr takes the
    // rest; "a.b." therefore splits into "a", "b" and "".
    out.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string Decode(const std::string& part) {
  auto d = auth::detail::Base64URLDecode(part);
  // A visible marker instead of an empty string, so a failed decode cannot quietly equal an
  // expected empty value.
  return d ? *d : "<undecodable>";
}

TEST(TokenTest, GenerateAndParseRoundTrip) {
  const int64_t before = NowSeconds();
  // The non-ASCII name checks that UTF-8 survives the round trip unchanged.
  const std::string token = auth::GenerateToken(42, "Zoë", kSecret, std::chrono::hours(24));
  const int64_t after = NowSeconds();

  auto parts = Parts(token);
  ASSERT_EQ(parts.size(), 3u) << token;
  EXPECT_EQ(Decode(parts[0]), kHS256);
  // ordered_json keeps the keys in the order they appear in the text, so the claim order is
  // checked exactly.
  auto payload = nlohmann::ordered_json::parse(Decode(parts[1]));
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "username", "iss", "exp", "iat"}));
  EXPECT_EQ(token.find('='), std::string::npos) << "base64url must be unpadded";

  Claims c = ParseToken(token, kSecret);
  EXPECT_EQ(c.UserID, 42);
  EXPECT_EQ(c.Username, "Zoë");
  EXPECT_EQ(c.Issuer, "torvane-monitor");
  ASSERT_TRUE(c.ExpiresAt && c.IssuedAt);
  EXPECT_FALSE(c.NotBefore);
  // A lifetime of 24 hours is 86400 seconds between iat and exp.
  EXPECT_EQ(*c.ExpiresAt - *c.IssuedAt, 24 * 3600);
  // iat must fall between the times taken just before and just after generation.
  EXPECT_GE(*c.IssuedAt, before);
  EXPECT_LE(*c.IssuedAt, after);

  // An empty secret makes generation throw instead of signing with an empty key.
  EXPECT_THROW(auth::GenerateToken(1, "admin", "", std::chrono::hours(1)), TokenError);
}

struct ParseCase {
  const char* name;
  std::string token;
  // A message prefix is enough, so the real message may carry more detail after it.
  const char* error;  // nullptr: must be accepted; otherwise a prefix of the message
  std::string secret = kSecret;
};

TEST(TokenTest, ParseCases) {
  const int64_t now = NowSeconds();
  const std::string valid = auth::GenerateToken(7, "admin", kSecret, std::chrono::hours(1));
  const auto vp = Parts(valid);
  // An expiry one hour ahead, shared by most of the signed cases below.
  const std::string exp = "\"exp\":" + std::to_string(now + 3600);

  // Cases are grouped as accepted, bad signature, bad algorithm, bad structure and bad claims. The
  // edges set here: exp equal to now is expired while nbf equal to now is accepted; fractional exp
  // values are compared as they are; none, RS256 and ES256 give "unexpected signing method", but
  // an unknown or lower-case name gives "token is malformed"; iat, iss, sub, aud and jti are not
  // checked against anything, though their types are.
  const std::vector<ParseCase> cases = {
      {"issued token", valid, nullptr},
      {"HS384 with the right secret", SignRaw(R"({"alg":"HS384","typ":"JWT"})", Payload(exp), "HS384", kSecret), nullptr},
      {"HS512 with the right secret", SignRaw(R"({"alg":"HS512","typ":"JWT"})", Payload(exp), "HS512", kSecret), nullptr},
      {"header without typ", SignRaw(R"({"alg":"HS256"})", Payload(exp), "HS256", kSecret), nullptr},
      {"no exp never expires", SignRaw(kHS256, Payload(), "HS256", kSecret), nullptr},
      {"exp in the future", SignRaw(kHS256, Payload("\"exp\":" + std::to_string(now + 60)), "HS256", kSecret), nullptr},
      {"exp as a float in the future", SignRaw(kHS256, Payload("\"exp\":" + std::to_string(now + 60) + ".5"), "HS256", kSecret), nullptr},
      {"nbf now", SignRaw(kHS256, Payload("\"nbf\":" + std::to_string(now)), "HS256", kSecret), nullptr},
      {"iat in the future is not checked", SignRaw(kHS256, Payload("\"iat\":" + std::to_string(now + 86400)), "HS256", kSecret), nullptr},
      {"other issuer is not checked", SignRaw(kHS256, R"({"user_id":7,"username":"admin","iss":"someone-else"})", "HS256", kSecret), nullptr},
      {"sub, aud and jti are ignored", SignRaw(kHS256, Payload(R"("sub":"x","aud":["a","b"],"jti":"j")"), "HS256", kSecret), nullptr},

      {"wrong secret", SignRaw(kHS256, Payload(exp), "HS256", "another-secret"), "token signature is invalid"},
      {"empty secret when parsing", valid, "key is invalid", ""},
      {"tampered payload", vp[0] + "." + Base64URLEncode(Payload(exp + R"(,"user_id":1)")) + "." + vp[2], "token signature is invalid"},
      {"header HS512, signed HS256", SignRaw(R"({"alg":"HS512","typ":"JWT"})", Payload(exp), "HS256", kSecret), "token signature is invalid"},
      {"header HS256, signed HS384", SignRaw(kHS256, Payload(exp), "HS384", kSecret), "token signature is invalid"},
      {"signature cut short", valid.substr(0, valid.size() - 3), "token signature is invalid"},
      {"signature with a byte appended", vp[0] + "." + vp[1] + "." + Base64URLEncode(Decode(vp[2]) + "x"), "token signature is invalid"},
      {"signature missing", vp[0] + "." + vp[1] + ".", "token signature is invalid"},

      {"alg none, empty signature", SignRaw(R"({"alg":"none","typ":"JWT"})", Payload(exp), "none", kSecret), "unexpected signing method"},
      {"alg none, HMAC signature", SignRaw(R"({"alg":"none","typ":"JWT"})", Payload(exp), "HS256", kSecret), "unexpected signing method"},
      {"alg RS256", SignRaw(R"({"alg":"RS256","typ":"JWT"})", Payload(exp), "HS256", kSecret), "unexpected signing method"},
      {"alg ES256", SignRaw(R"({"alg":"ES256","typ":"JWT"})", Payload(exp), "HS256", kSecret), "unexpected signing method"},
      {"alg unknown name", SignRaw(R"({"alg":"HS257","typ":"JWT"})", Payload(exp), "HS256", kSecret), "token is malformed"},
      {"alg lower case", SignRaw(R"({"alg":"hs256","typ":"JWT"})", Payload(exp), "HS256", kSecret), "token is malformed"},
      {"alg missing", SignRaw(R"({"typ":"JWT"})", Payload(exp), "HS256", kSecret), "token is malformed"},
      {"alg not a string", SignRaw(R"({"alg":256,"typ":"JWT"})", Payload(exp), "HS256", kSecret), "token is malformed"},

      {"empty token", "", "token is malformed"},
      {"one part", vp[0], "token is malformed"},
      {"two parts", vp[0] + "." + vp[1], "token is malformed"},
      {"four parts", valid + "." + vp[2], "token is malformed"},
      {"trailing dot", valid + ".", "token is malformed"},
      {"bearer prefix left on", "Bearer " + valid, "token is malformed"},
      {"trailing blank", valid + " ", "token is malformed"},
      {"header not base64url", "!!!." + vp[1] + "." + vp[2], "token is malformed"},
      {"padded header", vp[0] + "=." + vp[1] + "." + vp[2], "token is malformed"},
      {"signature with '+' (standard alphabet)", vp[0] + "." + vp[1] + ".+" + vp[2].substr(1), "token is malformed"},
      {"signature with '/' (standard alphabet)", vp[0] + "." + vp[1] + "./" + vp[2].substr(1), "token is malformed"},
      {"header not JSON", SignRaw("hello", Payload(exp), "HS256", kSecret), "token is malformed"},
      {"header a JSON array", SignRaw(R"(["HS256"])", Payload(exp), "HS256", kSecret), "token is malformed"},
      {"payload not JSON", SignRaw(kHS256, "user_id=7", "HS256", kSecret), "token is malformed"},
      {"payload a JSON string", SignRaw(kHS256, R"("admin")", "HS256", kSecret), "token is malformed"},
      {"payload not base64url", vp[0] + ".e30*." + vp[2], "token is malformed"},
      {"signature not base64url", vp[0] + "." + vp[1] + ".abc$", "token is malformed"},

      {"expired", SignRaw(kHS256, Payload("\"exp\":" + std::to_string(now - 60)), "HS256", kSecret), "token is expired"},
      {"exp exactly now", SignRaw(kHS256, Payload("\"exp\":" + std::to_string(now)), "HS256", kSecret), "token is expired"},
      {"exp as a float just past", SignRaw(kHS256, Payload("\"exp\":" + std::to_string(now - 1) + ".9"), "HS256", kSecret), "token is expired"},
      {"issued with negative lifetime", auth::GenerateToken(7, "admin", kSecret, std::chrono::seconds(-5)), "token is expired"},
      {"nbf in the future", SignRaw(kHS256, Payload(exp + ",\"nbf\":" + std::to_string(now + 60)), "HS256", kSecret), "token is not valid yet"},
      {"exp a string", SignRaw(kHS256, Payload("\"exp\":\"" + std::to_string(now + 60) + "\""), "HS256", kSecret), "token is malformed"},
      {"nbf a boolean", SignRaw(kHS256, Payload(exp + ",\"nbf\":true"), "HS256", kSecret), "token is malformed"},
      {"user_id a string", SignRaw(kHS256, R"({"user_id":"7","username":"admin"})", "HS256", kSecret), "token is malformed"},
      {"user_id a fraction", SignRaw(kHS256, R"({"user_id":7.5,"username":"admin"})", "HS256", kSecret), "token is malformed"},
      {"user_id null", SignRaw(kHS256, R"({"user_id":null,"username":"admin"})", "HS256", kSecret), "token is malformed"},
      {"user_id past int64", SignRaw(kHS256, R"({"user_id":9223372036854775808,"username":"admin"})", "HS256", kSecret), "token is malformed"},
      {"username a number", SignRaw(kHS256, R"({"user_id":7,"username":7})", "HS256", kSecret), "token is malformed"},
      {"aud a list with a number", SignRaw(kHS256, Payload(exp + R"(,"aud":["a",1])"), "HS256", kSecret), "token is malformed"},
      {"iss an object", SignRaw(kHS256, R"({"user_id":7,"iss":{}})", "HS256", kSecret), "token is malformed"},
  };

  // An accepted token must carry user 7 named admin, which every accepted case is built with.
  for (const auto& tc : cases) {
    try {
      Claims c = ParseToken(tc.token, tc.secret);
      if (tc.error != nullptr) {
        ADD_FAILURE() << tc.name << ": accepted, want error \"" << tc.error << "\"";
        // continue skips the claim checks, which are meaningless for a token that should have been
        // refused.
        continue;
      }
      EXPECT_EQ(c.UserID, 7) << tc.name;
      EXPECT_EQ(c.Username, "admin") << tc.name;
    } catch (const TokenError& e) {
      // ASSERT_NE ends the whole test at the first token refused that should have passed.
      ASSERT_NE(tc.error, nullptr) << tc.name << ": rejected with \"" << e.what() << "\"";
      // rfind with position 0 is a starts-with check on the message.
      EXPECT_EQ(std::string(e.what()).rfind(tc.error, 0), 0u)
          << tc.name << ": got \"" << e.what() << "\", want prefix \"" << tc.error << "\"";
    }
  }
}

struct Base64Case {
  const char* name;
  std::string text;
  bool ok;
  std::string decoded;
};

TEST(TokenTest, Base64URLDecode) {
  // In "_w", '_' is 63 (111111) and 'w' is 48 (110000), so the twelve bits give 0xff and four
  // unused zero bits; in "_x", 'x' is 49, which leaves the last unused bit set, so it is refused.
  // Five characters (length 1 mod 4) cannot end on a whole byte.
  const std::vector<Base64Case> cases = {
      {"empty", "", true, ""},
      {"one byte", "_w", true, "\xff"},
      {"two bytes", "__8", true, "\xff\xff"},
      {"three bytes", "____", true, "\xff\xff\xff"},
      {"url alphabet", "-_-_", true, "\xfb\xff\xbf"},
      {"length 1 mod 4", "abcde", false, ""},
      {"padding", "_w==", false, ""},
      {"plus sign", "+w", false, ""},
      {"slash", "/w", false, ""},
      {"newline", "__8\n", false, ""},
      {"unused bits set", "_x", false, ""},
  };
  for (const auto& tc : cases) {
    auto got = auth::detail::Base64URLDecode(tc.text);
    EXPECT_EQ(got.has_value(), tc.ok) << tc.name;
    if (got && tc.ok) {
      EXPECT_EQ(*got, tc.decoded) << tc.name;
      // Encoding the decoded bytes must give back the same text, so each accepted input is in its
      // only unpadded form.
      EXPECT_EQ(Base64URLEncode(*got), tc.text) << tc.name << ": re-encoding";
    }
  }
}

}  // namespace

#include <thread>

namespace {

// The verifier answers exactly as ParseToken does, remembering only tokens
// that passed, and still ends a remembered token at its expiry.
TEST(TokenVerifier, RemembersOnlyVerifiedTokens) {
  auth::TokenVerifier v(kSecret);
  const std::string good = auth::GenerateToken(7, "admin", kSecret, std::chrono::hours(1));
  std::string tampered = good;
  // Changes the second-to-last character of the signature part, switching it between 'A' and 'B',
  // so the signature no longer matches.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, token, error;  // empty error: accepted
  };
  const Case cases[] = {
      {"valid", good, ""},
      {"valid again", good, ""},
      {"tampered signature", tampered, "token signature is invalid"},
      {"other secret", auth::GenerateToken(7, "admin", "another-secret", std::chrono::hours(1)),
       "token signature is invalid"},
      {"expired", SignRaw(kHS256, Payload("\"exp\":" + std::to_string(NowSeconds() - 5)), "HS256",
                          kSecret),
       "token is expired"},
      {"none", SignRaw(R"({"alg":"none"})", Payload(), "none", kSecret), "unexpected signing method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      Claims got = v.Verify(c.token);
      EXPECT_EQ(got.UserID, 7);
      EXPECT_EQ(got.Username, "admin");
    } else {
      try {
        v.Verify(c.token);
        ADD_FAILURE() << "accepted";
      } catch (const TokenError& e) {
        // Here the whole message must match, not just a prefix.
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  // The valid token was verified twice but is remembered once, and no refused token is remembered.
  EXPECT_EQ(v.Remembered(), 1u);

  // A remembered token still ends at its expiry.
  const std::string shortLived =
      SignRaw(kHS256, Payload("\"exp\":" + std::to_string(NowSeconds() + 1)), "HS256", kSecret);
  EXPECT_NO_THROW(v.Verify(shortLived));
  EXPECT_EQ(v.Remembered(), 2u);
  // 2.1 s covers the rounding of exp to whole seconds, so the expiry has surely passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_THROW(v.Verify(shortLived), TokenError);
}

TEST(TokenVerifier, MemoryIsBounded) {
  // A limit of 3 remembered tokens; ten different valid tokens must never push the count above it.
  auth::TokenVerifier v(kSecret, 3);
  for (int i = 0; i < 10; ++i) {
    v.Verify(auth::GenerateToken(i + 1, "user" + std::to_string(i), kSecret, std::chrono::hours(1)));
    EXPECT_LE(v.Remembered(), 3u);
  }
}

}  // namespace
