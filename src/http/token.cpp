/*
 * Issues and verifies HMAC-signed compact JSON Web Tokens. GenerateToken builds an ordered header
 * and payload, serializes both and passes them to SignRaw, which base64url-encodes them, takes the
 * HMAC of the dotted pair and appends the encoded MAC. ParseToken reverses this in a fixed order:
 * it splits on dots, decodes the header and checks its alg, type-checks the claims, compares the
 * signature with CRYPTO_memcmp, and finally checks exp and nbf against the current whole second.
 * TokenVerifier::Verify puts a cache of fully verified token texts, guarded by a shared mutex, in
 * front of ParseToken. Every failure is thrown as TokenError.
 */
#include "http/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

namespace auth {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kB64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a base64url character, or -1.
constexpr std::array<int8_t, 256> MakeB64Table() {
  std::array<int8_t, 256> t{};
  // Every byte starts out invalid, so "=", white space and any character outside the alphabet all
  // look up as -1.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kB64Alphabet.size(); ++i) {
    // The cast keeps the index in 0..255 even where char is signed.
    t[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kB64Table = MakeB64Table();

// Being [[noreturn]] lets callers such as NumericDate end on a call to it without a return
// statement.
[[noreturn]] void Malformed(std::string_view why) {
  throw TokenError("token is malformed: " + std::string(why));
}

// Signing and verifying both go through this function, so these three names are the only methods
// either will use.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Signing methods registered for JSON Web Tokens that this server does not
// use. Naming one of them is a deliberate choice of the wrong method, not a
// garbled header, and is reported as such.
bool IsKnownForeignMethod(std::string_view alg) {
  static constexpr std::string_view kKnown[] = {
      "none",  "RS256", "RS384", "RS512", "PS256", "PS384",
      "PS512", "ES256", "ES384", "ES512", "EdDSA",
  };
  for (auto k : kKnown) {
    if (alg == k) return true;
  }
  return false;
}

Json ParseObject(std::string_view text, std::string_view what) {
  // With exceptions off, a parse error yields a discarded value instead of a library exception, so
  // every failure becomes a TokenError. A valid top-level array or number is rejected too.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    Malformed("could not JSON decode " + std::string(what));
  }
  return j;
}

// Clamps instead of wrapping. For example, a `now` near the int64 maximum plus a long lifetime
// gives the maximum, so exp stays in the far future. Only b's sign matters, because overflow can
// only go in b's direction.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// A NumericDate: any JSON number, fractions dropped towards the past,
// clamped to the int64 range.
int64_t NumericDate(const Json& v, std::string_view name) {
  // is_number_integer is also true for unsigned values, so this test excludes them and they take
  // the clamped branch below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // Flooring moves fractions towards the past: 1.9 becomes 1 and -1.5 becomes -2.
    double d = std::floor(v.get<double>());
    // 2^63 is exactly representable; anything at or past it saturates.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    // -2^63 is itself the int64 minimum, so only values strictly below it saturate.
    if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  Malformed("invalid type for claim " + std::string(name));
}

// An absent claim passes, and a present non-string claim throws. A null `out` means the claim is
// only type-checked.
void RequireString(const Json& payload, const char* name, std::string* out) {
  auto it = payload.find(name);
  if (it == payload.end()) return;
  if (!it->is_string()) Malformed(std::string("invalid type for claim ") + name);
  if (out) *out = it->get<std::string>();
}

Claims DecodeClaims(const Json& payload) {
  Claims c;
  if (auto it = payload.find("user_id"); it != payload.end()) {
    // An absent user_id leaves 0. Any value that fits in int64 is accepted; an unsigned value
    // above the int64 maximum, any float (even 1.0) and every other type are malformed.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      c.UserID = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <=
                   static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      c.UserID = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      Malformed("invalid type for claim user_id");
    }
  }
  RequireString(payload, "username", &c.Username);
  RequireString(payload, "iss", &c.Issuer);
  RequireString(payload, "sub", nullptr);
  RequireString(payload, "jti", nullptr);
  if (auto it = payload.find("aud"); it != payload.end()) {
    // aud may be a string or an array whose every element is a string; an empty array passes.
    bool ok = it->is_string();
    if (it->is_array()) {
      ok = true;
      for (const auto& e : *it) ok = ok && e.is_string();
    }
    if (!ok) Malformed("invalid type for claim aud");
  }
  if (auto it = payload.find("exp"); it != payload.end()) c.ExpiresAt = NumericDate(*it, "exp");
  if (auto it = payload.find("nbf"); it != payload.end()) c.NotBefore = NumericDate(*it, "nbf");
  if (auto it = payload.find("iat"); it != payload.end()) c.IssuedAt = NumericDate(*it, "iat");
  return c;
}

}  // namespace

namespace detail {

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // Reserves ceil(4n/3) characters. For 5 bytes, (20+2)/3 = 7: four characters for the full triple
  // and three for the two left over.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64Alphabet[(n >> 18) & 63];
    out += kB64Alphabet[(n >> 12) & 63];
    out += kB64Alphabet[(n >> 6) & 63];
    out += kB64Alphabet[n & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte gives two characters and two give three; no "=" padding is ever written.
  if (rest == 1) {
    uint32_t n = byte(i) << 16;
    out += kB64Alphabet[(n >> 18) & 63];
    out += kB64Alphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64Alphabet[(n >> 18) & 63];
    out += kB64Alphabet[(n >> 12) & 63];
    out += kB64Alphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // A length of 1 mod 4 leaves a single 6-bit character, too few bits for a byte, so text such as
  // "A" is rejected. Lengths of 2 or 3 mod 4 yield one or two final bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = kB64Table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Once 8 bits have gathered, the top byte is emitted and masked off, so acc always keeps fewer
    // than 8 bits and cannot overflow.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits of the last character must be zero, so that every byte
  // string has exactly one accepted encoding.
  if (acc != 0) return std::nullopt;
  return out;
}

std::optional<std::string> HMACSign(std::string_view alg, std::string_view data,
                                    std::string_view secret) {
  const EVP_MD* md = DigestFor(alg);
  // HMAC takes the key length as an int, hence the bound.
  if (md == nullptr || secret.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  static const unsigned char kNoKey = 0;
  // The call always gets a real address, while the length passed stays 0, so the key is still
  // empty.
  const void* key = secret.empty() ? static_cast<const void*>(&kNoKey) : secret.data();
  static const unsigned char kNoData = 0;
  const auto* bytes = data.empty() ? &kNoData : reinterpret_cast<const unsigned char*>(data.data());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(md, key, static_cast<int>(secret.size()), bytes, data.size(), mac, &macLen) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mac), macLen);
}

std::string SignRaw(std::string_view header, std::string_view payload, std::string_view signAlg,
                    std::string_view secret) {
  std::string signingInput = Base64URLEncode(header) + "." + Base64URLEncode(payload);
  std::string sig;
  // A signAlg that no digest serves leaves sig empty, and the token ends in a bare ".".
  if (DigestFor(signAlg) != nullptr) {
    auto mac = HMACSign(signAlg, signingInput, secret);
    if (!mac) throw TokenError("signing failed");
    sig = *mac;
  }
  return signingInput + "." + Base64URLEncode(sig);
}

}  // namespace detail

std::string GenerateToken(int64_t userID, const std::string& username, const std::string& secret,
                          std::chrono::seconds lifetime) {
  // An empty secret is refused both here and by ParseToken.
  if (secret.empty()) throw TokenError("key is invalid");
  // One floored reading serves as both iat and the base of exp.
  const int64_t now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                          .time_since_epoch()
                          .count();
  // The ordered type keeps insertion order, so the header serializes with alg before typ, in the
  // documented form.
  OrderedJson header = {{"alg", "HS256"}, {"typ", "JWT"}};
  OrderedJson payload;
  payload["user_id"] = userID;
  payload["username"] = username;
  payload["iss"] = kTokenIssuer;
  payload["exp"] = SaturatingAdd(now, lifetime.count());
  payload["iat"] = now;
  const auto dump = [](const OrderedJson& j) {
    // The replace handler turns invalid UTF-8, for example in the username, into U+FFFD instead of
    // letting dump throw.
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  };
  return detail::SignRaw(dump(header), dump(payload), "HS256", secret);
}

namespace {

int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// Both dates are whole seconds, so comparing the floor of the current time
// is the same as comparing the exact instant.
void CheckWindow(const Claims& claims, int64_t now) {
  // An exp equal to now is already expired: with now = 100, exp = 100 throws, while nbf = 100 is
  // accepted.
  if (claims.ExpiresAt && !(now < *claims.ExpiresAt)) throw TokenError("token is expired");
  if (claims.NotBefore && now < *claims.NotBefore) throw TokenError("token is not valid yet");
}

}  // namespace

Claims TokenVerifier::Verify(std::string_view token) {
  {
    std::shared_lock lk(mu_);
    if (auto it = verified_.find(token); it != verified_.end()) {
      // Copied before unlocking, because another thread may clear the table once the lock is
      // released.
      Claims c = it->second;
      lk.unlock();
      // Only the time window is rechecked on a hit, outside the lock; the signature and types were
      // checked when the entry was stored.
      CheckWindow(c, NowSeconds());
      return c;
    }
  }
  // Runs unlocked. A throw leaves the cache untouched, so only tokens that passed every check are
  // stored. Two threads may verify the same new token at once; emplace keeps the first entry.
  Claims c = ParseToken(token, secret_);
  std::unique_lock lk(mu_);
  // Bounded: only signed tokens get here, so a full table means many
  // sign-ins; starting over costs each of them one more full check.
  if (verified_.size() >= capacity_) verified_.clear();
  // Stored under an owned copy of the text; the lookup above finds it by string_view through the
  // transparent hash and std::equal_to<>.
  verified_.emplace(std::string(token), c);
  return c;
}

std::size_t TokenVerifier::Remembered() const {
  std::shared_lock lk(mu_);
  return verified_.size();
}

Claims ParseToken(std::string_view token, const std::string& secret) {
  // 1. Three parts.
  const size_t dot1 = token.find('.');
  // dot2 stays npos when there is no first dot.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots: "a.b" and "a.b.c.d" are rejected, while empty segments pass the split and
  // fail later on their contents.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    Malformed("token contains an invalid number of segments");
  }
  const std::string_view headerPart = token.substr(0, dot1);
  const std::string_view payloadPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sigPart = token.substr(dot2 + 1);
  // The MAC covers the received bytes of the first two parts as sent, never a re-encoding.
  const std::string_view signingInput = token.substr(0, dot2);

  // 2. Header and signing method, before anything depends on the signature.
  auto headerText = detail::Base64URLDecode(headerPart);
  if (!headerText) Malformed("could not base64 decode header");
  const Json header = ParseObject(*headerText, "header");
  auto algIt = header.find("alg");
  if (algIt == header.end() || !algIt->is_string()) {
    Malformed("signing method (alg) is unavailable");
  }
  const std::string alg = algIt->get<std::string>();
  if (DigestFor(alg) == nullptr) {
    // Recognized foreign methods get their own error; any other unusable alg is reported as
    // malformed.
    if (IsKnownForeignMethod(alg)) throw TokenError("unexpected signing method");
    Malformed("signing method (alg) is unavailable");
  }

  // 3. Claims, type-checked.
  auto payloadText = detail::Base64URLDecode(payloadPart);
  if (!payloadText) Malformed("could not base64 decode claim");
  // Claims are decoded and type-checked before the signature, so a badly typed claim is reported
  // as malformed even when the signature would also fail.
  const Claims claims = DecodeClaims(ParseObject(*payloadText, "claim"));

  // 4. Signature.
  auto sig = detail::Base64URLDecode(sigPart);
  if (!sig) Malformed("could not base64 decode signature");
  // Checked after the structural steps, so a malformed token is reported as malformed even when
  // the secret is empty.
  if (secret.empty()) throw TokenError("key is invalid");
  auto expected = detail::HMACSign(alg, signingInput, secret);
  if (!expected) throw TokenError("token signature is invalid");
  // The length test comes first because CRYPTO_memcmp compares a fixed number of bytes.
  if (sig->size() != expected->size() ||
      CRYPTO_memcmp(sig->data(), expected->data(), expected->size()) != 0) {
    throw TokenError("token signature is invalid");
  }

  // 5. Time window.
  CheckWindow(claims, NowSeconds());
  return claims;
}

}  // namespace auth
