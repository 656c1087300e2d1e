/*
 * Writes timestamped lines to standard error, raises the descriptor soft limit and plans
 * descriptor use from it. Fatal logs, then exits through std::_Exit, so no destructors, atexit
 * handlers or stdio flushes run. CurrentFdBudget reads the limit RaiseFileLimit sets, so its plan
 * reflects the raise only when called afterwards.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

namespace util {

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  // strftime returns 0 when the prefix does not fit in 32 bytes, and the line is then written
  // without a prefix.
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write(2) per line keeps lines from different threads whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    // A failed or zero-length write drops the rest of the line.
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace util

#include <sys/resource.h>

namespace util {

void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // A hard limit of 4096 gives 4096; an unlimited one gives 1048576.
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? (1 << 20) : std::min<rlim_t>(lim.rlim_max, 1 << 20);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace util

#include "util/fd_budget.hpp"

namespace util {

FdBudget CurrentFdBudget() {
  rlimit lim{};
  // An unreadable or unlimited limit plans as 1048576: reserve 1024, connections 10000, tracker
  // 389082.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return PlanDescriptors(1 << 20);
  return PlanDescriptors(static_cast<std::size_t>(lim.rlim_cur));
}

}  // namespace util
