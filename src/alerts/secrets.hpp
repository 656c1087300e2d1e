#pragma once
// Channel secrets at rest and over the API. A secret member of a channel
// configuration (SMTP password, bot token, webhook address) is stored sealed
// with AES-256-GCM under a key derived from the server's signing secret, and
// is shown to API clients only as a fixed mask.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace alerts {

// What API clients see in place of a secret that is set; sent back
// unchanged it means "keep the stored value".
inline constexpr std::string_view kSecretMask = "********";

// The configuration members that hold secrets, in no particular order.
inline constexpr std::array<std::string_view, 3> kSecretMembers = {"smtp_pass", "bot_token",
                                                                    "webhook_url"};
bool IsSecretMember(std::string_view name);

class SecretBox {
 public:
  // Prefix of every sealed text; the rest is base64 of nonce | ciphertext | tag.
  static constexpr std::string_view kPrefix = "enc:v1:";

  // The key is HKDF-SHA256 over `serverSecret` with a label of its own, so it
  // is never the token-signing key itself. Throws std::runtime_error when
  // OpenSSL cannot derive it.
  explicit SecretBox(std::string_view serverSecret);
  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // Seals `plain` for the member `label`: a value sealed for one member does
  // not open as another. A fresh random nonce each time.
  std::string Seal(std::string_view plain, std::string_view label) const;
  // The plain text, or nullopt when the text was sealed under another key,
  // for another member, or was altered.
  std::optional<std::string> Open(std::string_view sealed, std::string_view label) const;

  static bool IsSealed(std::string_view text) { return text.starts_with(kPrefix); }

  // For the store, before writing a configuration received from a client:
  // every secret member given as text is sealed, except the mask, which
  // keeps the member's value from `stored` (left out when it has none).
  // Empty texts stay empty. A config that is not a JSON object is returned
  // as given.
  std::string SealConfig(std::string_view incoming, std::string_view stored) const;

  // For the notifier: the configuration with its sealed members opened.
  // Members stored before sealing existed are taken as they are. Throws
  // std::runtime_error asking to save the channel again when a sealed member
  // does not open (the server secret changed); the text never holds a secret.
  std::string OpenConfig(std::string_view stored) const;

 private:
  std::array<unsigned char, 32> key_{};
};

// For the API: every secret member that is set (not null, not "") replaced
// by kSecretMask, everything else as stored. A config that is not a JSON
// object, or that has no secret set, is returned unchanged.
std::string MaskConfig(std::string_view stored);

}  // namespace alerts
