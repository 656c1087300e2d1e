#include <gtest/gtest.h>

#include "util/fd_budget.hpp"

namespace util {
namespace {

TEST(FdBudget, ConnectionsAndReserveComeBeforeTheTracker) {
  struct Case {
    std::size_t limit;
    std::size_t connections, reserve, tracker;
  };
  const Case cases[] = {
      {1u << 20, 10000, 1024, 389082},  // the usual raised limit
      {65536, 10000, 1024, 20442},
      {4096, 1536, 1024, 576},          // connections get half of what is left
      {1024, 384, 256, 144},            // an unraised limit
      {16, 6, 4, 2},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    FdBudget b = PlanDescriptors(c.limit);
    EXPECT_EQ(b.connections, c.connections);
    EXPECT_EQ(b.reserve, c.reserve);
    EXPECT_EQ(b.trackerProcesses, c.tracker);
    // Two descriptors per kept process: never more than the limit in all.
    EXPECT_LE(b.connections + b.reserve + 2 * b.trackerProcesses, c.limit);
  }
}

}  // namespace
}  // namespace util
