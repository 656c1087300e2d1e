#pragma once
// The process logger: plain lines on standard error, each prefixed with the
// local date and time ("2006/01/02 15:04:05 ").
#include <string_view>

namespace util {

void Log(std::string_view message);
// Logs the message and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace util

namespace util {
// Raises the soft limit on open descriptors to the hard limit (at most
// 1<<20): the process tracker keeps per-process files open between scans.
void RaiseFileLimit();
}  // namespace util
