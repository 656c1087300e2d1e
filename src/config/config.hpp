#pragma once
// Configuration from environment variables, read once at start.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace config {

struct Config {
  std::string Host = "0.0.0.0";
  std::string Port = "1987";
  std::string JWTSecret;
  std::chrono::seconds JWTExpiry = std::chrono::hours(24);
  int RateLimitPerMin = 60;
  std::string DataDir = "./data";
};

// Reads the environment; never fails.
Config Load();

// A whole decimal number with an optional sign and no spaces; nullopt otherwise.
bool ParseWholeNumber(const std::string& text, long long& out);

// The port the console listens on, for the firewall: the Port text as a
// number, or 1987 when it does not parse or is below 1.
int MonitorPort(const Config& c);

// Below this many bytes a signing key can be guessed by brute force.
inline constexpr std::size_t kMinSecretBytes = 32;

// The start-up warning for a short JWT_SECRET, nullopt when it is long
// enough (or empty, which is refused anyway). Never contains the secret.
std::optional<std::string> SecretWarning(const Config& c);

}  // namespace config
