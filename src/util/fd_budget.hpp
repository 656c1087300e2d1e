#pragma once
// How the process's open-descriptor limit is shared out. Client connections
// come first, then a fixed reserve (database, log sources, child pipes,
// listening sockets); the process tracker may keep files open only in what
// is left, two per process, and reads the rest open-read-close.
#include <cstddef>

namespace util {

struct FdBudget {
  std::size_t connections;       // open client connections the server accepts
  std::size_t reserve;           // database, log files, pipes, /proc listings
  std::size_t trackerProcesses;  // processes whose /proc files may stay open
};

inline constexpr std::size_t kMaxConnections = 10000;
inline constexpr std::size_t kFdReserve = 1024;

// The plan for a soft descriptor limit (after RaiseFileLimit).
constexpr FdBudget PlanDescriptors(std::size_t softLimit) {
  FdBudget b{};
  // With a small limit, connections get half of it after a minimal reserve.
  std::size_t reserve = softLimit >= 4 * kFdReserve ? kFdReserve : softLimit / 4;
  std::size_t room = softLimit > reserve ? softLimit - reserve : 0;
  b.reserve = reserve;
  b.connections = room / 2 < kMaxConnections ? room / 2 : kMaxConnections;
  std::size_t left = room - b.connections;
  // The tracker never takes the last quarter of what is left: log sources
  // and bursts of child processes draw on it too.
  b.trackerProcesses = (left - left / 4) / 2;
  return b;
}

// PlanDescriptors for the process's current soft limit.
FdBudget CurrentFdBudget();

}  // namespace util
