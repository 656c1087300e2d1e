#pragma once
// Sign-in tokens: compact JSON Web Tokens signed with HMAC-SHA2.
//
// Issued tokens are HS256 with the header {"alg":"HS256","typ":"JWT"} and the
// payload {"user_id", "username", "iss":"torvane-monitor", "exp", "iat"}.
// ParseToken also accepts HS384 and HS512 and refuses every other method.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace auth {

inline constexpr const char* kTokenIssuer = "torvane-monitor";

struct Claims {
  int64_t UserID = 0;    // "user_id"
  std::string Username;  // "username"
  // Registered claims ("sub", "aud" and "jti" are type-checked, then dropped).
  std::string Issuer;                // "iss"
  std::optional<int64_t> ExpiresAt;  // "exp", seconds since 1970
  std::optional<int64_t> NotBefore;  // "nbf", seconds since 1970
  std::optional<int64_t> IssuedAt;   // "iat", seconds since 1970
};

// Every failure of GenerateToken and ParseToken. The message is short and
// lower case: "token is malformed: ...", "unexpected signing method",
// "token signature is invalid", "token is expired", "token is not valid yet",
// "key is invalid".
struct TokenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Issues an HS256 token for the user, valid for `lifetime` from now. Times
// are whole seconds; the clock is read once, so exp - iat == lifetime.
// Throws TokenError when the secret is empty.
std::string GenerateToken(int64_t userID, const std::string& username, const std::string& secret,
                          std::chrono::seconds lifetime);

// Decodes and verifies a token with the secret and checks "exp" and "nbf"
// against the current time (no leeway). Returns the claims or throws
// TokenError.
Claims ParseToken(std::string_view token, const std::string& secret);

// ParseToken with one secret, remembering the tokens it has verified: a
// console presents the same token on every request, so a repeat costs a
// lookup instead of an HMAC and two JSON decodings. Only tokens that passed
// every check are remembered, by their exact text; the time window is
// checked again on every call. Safe from any thread.
class TokenVerifier {
 public:
  explicit TokenVerifier(std::string secret, std::size_t capacity = 4096)
      : secret_(std::move(secret)), capacity_(capacity) {}

  // As ParseToken(token, secret).
  Claims Verify(std::string_view token);
  std::size_t Remembered() const;

 private:
  struct SvHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const std::string secret_;
  const std::size_t capacity_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Claims, SvHash, std::equal_to<>> verified_;
};

namespace detail {

// Unpadded base64url.
std::string Base64URLEncode(std::string_view data);
// Strict unpadded base64url: no "=", no white space, no characters outside
// the alphabet, no unused non-zero bits. nullopt when the text is not that.
std::optional<std::string> Base64URLDecode(std::string_view text);

// HMAC of data with the method named "HS256", "HS384" or "HS512";
// nullopt for any other name.
std::optional<std::string> HMACSign(std::string_view alg, std::string_view data,
                                    std::string_view secret);

// Builds a token from raw header and payload text (not checked to be JSON):
// base64url(header) "." base64url(payload) "." base64url(signature), the
// signature being the HMAC named by `signAlg` over the first two parts.
// Any other `signAlg` (e.g. "none" or "") gives an empty signature part.
// Meant for tests that need tokens this server would never issue.
std::string SignRaw(std::string_view header, std::string_view payload, std::string_view signAlg,
                    std::string_view secret);

}  // namespace detail

}  // namespace auth
