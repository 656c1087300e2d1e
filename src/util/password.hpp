#pragma once
// Account passwords: bcrypt hashing and the rule new passwords must pass.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace util {

struct PasswordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Cost used for every stored password.
inline constexpr int kBcryptDefaultCost = 10;
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// bcrypt hash ("$2b$", 60 characters) of the password with a fresh random
// 16-byte salt. Throws PasswordError for a password longer than 72 bytes
// (bcrypt would silently ignore the rest), one containing a NUL byte (it
// would be cut there), a cost outside 4..31, or a failure of the random
// source or the hash function.
std::string HashPassword(std::string_view password, int cost = kBcryptDefaultCost);

// True when the password matches the stored bcrypt hash ("$2a$", "$2b$" or
// "$2y$"). False for a mismatch, a hash that is not a well-formed bcrypt hash,
// or a password containing a NUL byte. The computed and stored digests are
// compared in constant time.
bool ComparePassword(std::string_view hash, std::string_view password);

// The password rule: at least 8 bytes, and among its code points at least one
// upper-case letter (Lu), one lower-case letter (Ll) and one decimal digit
// (Nd). Other characters are allowed; an invalid UTF-8 byte reads as U+FFFD,
// which is none of the three.
bool IsValidPassword(std::string_view password);

// Number of Unicode code points in s; every byte that does not start a valid
// UTF-8 sequence counts as one.
size_t CodePointCount(std::string_view s);

}  // namespace util
