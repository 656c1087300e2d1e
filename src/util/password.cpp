#include "util/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "util/unicode_tables.hpp"

namespace util {
namespace {

constexpr size_t kBcryptHashLen = 60;      // "$2b$10$" + 22 salt + 31 digest
constexpr size_t kBcryptDigestOffset = 29;  // start of the 31-character digest
constexpr size_t kSaltBytes = 16;

// crypt_data is about 32 KiB: too large for a comfortable stack frame, so
// every call gets its own zeroed block on the heap, wiped before release.
struct CryptDataDeleter {
  void operator()(crypt_data* d) const {
    OPENSSL_cleanse(d, sizeof(*d));
    delete d;
  }
};
using CryptDataPtr = std::unique_ptr<crypt_data, CryptDataDeleter>;

CryptDataPtr NewCryptData() { return CryptDataPtr(new crypt_data{}); }

bool IsBcryptChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost 04..31, "$", then 53 characters
// of bcrypt's base64 alphabet (22 of salt, 31 of digest).
bool IsWellFormedBcrypt(std::string_view h) {
  if (h.size() != kBcryptHashLen) return false;
  if (h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < h.size(); ++i) {
    if (!IsBcryptChar(h[i])) return false;
  }
  return true;
}

// Decodes one code point at s[i] the way a lenient UTF-8 reader does: a
// well-formed sequence (no overlongs, no surrogates, at most U+10FFFF) gives
// its code point and length; anything else gives U+FFFD and length 1.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  const size_t left = s.size() - i;
  *len = 1;
  if (c0 < 0x80) return c0;
  const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left < 2 || !cont(b(i + 1))) return kReplacement;
    *len = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 3) return kReplacement;
    const unsigned char c1 = b(i + 1);
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;  // no overlongs
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (c1 < lo || c1 > hi || !cont(b(i + 2))) return kReplacement;
    *len = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 4) return kReplacement;
    const unsigned char c1 = b(i + 1);
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;  // no overlongs
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    if (c1 < lo || c1 > hi || !cont(b(i + 2)) || !cont(b(i + 3))) return kReplacement;
    *len = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) |
           (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  return kReplacement;
}

}  // namespace

std::string HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPasswordBytes) {
    throw PasswordError("password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    throw PasswordError("password contains a NUL byte");
  }
  if (cost < 4 || cost > 31) throw PasswordError("invalid bcrypt cost");

  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) throw PasswordError("random source failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<char*>(salt),
                       sizeof salt, setting, sizeof setting) == nullptr) {
    throw PasswordError("bcrypt salt generation failed");
  }

  const std::string phrase(password);
  auto data = NewCryptData();
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*' || std::strncmp(out, "$2b$", 4) != 0 ||
      std::strlen(out) != kBcryptHashLen) {
    throw PasswordError("bcrypt hashing failed");
  }
  return std::string(out);
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  if (!IsWellFormedBcrypt(hash)) return false;
  if (password.find('\0') != std::string_view::npos) return false;

  const std::string phrase(password);
  const std::string setting(hash);
  auto data = NewCryptData();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*' || std::strlen(out) != kBcryptHashLen) return false;
  // Only the digest is compared: the hash function rewrites the last salt
  // character in its canonical form, which a stored hash need not use.
  return CRYPTO_memcmp(out + kBcryptDigestOffset, hash.data() + kBcryptDigestOffset,
                       kBcryptHashLen - kBcryptDigestOffset) == 0;
}

bool IsValidPassword(std::string_view password) {
  if (password.size() < 8) return false;
  bool upper = false, lower = false, digit = false;
  for (size_t i = 0; i < password.size();) {
    size_t len = 1;
    const char32_t cp = DecodeAt(password, i, &len);
    i += len;
    if (unicode::IsUpper(cp)) {
      upper = true;
    } else if (unicode::IsLower(cp)) {
      lower = true;
    } else if (unicode::IsDecimalDigit(cp)) {
      digit = true;
    }
  }
  return upper && lower && digit;
}

size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    DecodeAt(s, i, &len);
    i += len;
  }
  return n;
}

}  // namespace util
