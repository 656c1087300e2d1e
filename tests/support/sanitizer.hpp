#pragma once
// Whether this build runs under AddressSanitizer. Its quarantine keeps freed
// memory resident for a while, so checks of resident memory only mean
// something without it; the byte counts they guard are checked either way.
namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace testsupport
