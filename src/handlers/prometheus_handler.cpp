/*
 * Guards the registry's exposition behind a configured bearer token. The token is compared through
 * SHA-256 digests, so the check takes the same time wherever the texts differ.
 */
#include "handlers/prometheus_handler.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace handlers {

bool TokenEquals(std::string_view given, std::string_view secret) {
  // Digests of equal length hide the secret's length from the timing.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), b);
  // The length check comes after CRYPTO_memcmp, so the digest comparison always runs.
  return CRYPTO_memcmp(a, b, sizeof a) == 0 && given.size() == secret.size();
}

void PrometheusHandler::GetMetrics(http::Request& req, http::Response& res) {
  if (token_.empty()) return res.Error(404, "not found");
  std::string_view h = req.Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (h.size() <= kPrefix.size() || h.substr(0, kPrefix.size()) != kPrefix ||
      !TokenEquals(h.substr(kPrefix.size()), token_)) {
    // This header survives on the 401 because Error replaces only the status, type and body.
    res.SetHeader("WWW-Authenticate", "Bearer realm=\"metrics\"");
    return res.Error(401, "unauthorized");
  }
  res.Text(200, kExpositionContentType, registry_.Render());
}

}  // namespace handlers
