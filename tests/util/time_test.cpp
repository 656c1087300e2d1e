// The strict RFC 3339 reader: accepted forms keep their offset, everything
// else is refused.
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace {

using util::Civil;
using util::FromCivil;
using util::Time;

Time At(int y, int mo, int d, int h, int mi, int s, uint32_t nanos, int32_t offset) {
  return FromCivil(Civil{y, mo, d, h, mi, s, nanos}, offset);
}

TEST(RFC3339, Accepts) {
  struct Case {
    const char* text;
    Time want;
  };
  const Case cases[] = {
      {"2024-01-15T10:00:00Z", At(2024, 1, 15, 10, 0, 0, 0, 0)},
      {"2024-01-15T12:00:00+02:00", At(2024, 1, 15, 12, 0, 0, 0, 7200)},
      {"2024-01-15T05:30:00-04:30", At(2024, 1, 15, 5, 30, 0, 0, -(4 * 3600 + 1800))},
      {"2024-01-15T10:00:00.5Z", At(2024, 1, 15, 10, 0, 0, 500000000, 0)},
      {"2024-01-15T10:00:00.123456789Z", At(2024, 1, 15, 10, 0, 0, 123456789, 0)},
      {"2024-01-15T10:00:00.1234567891234Z", At(2024, 1, 15, 10, 0, 0, 123456789, 0)},
      {"2024-02-29T23:59:59+00:00", At(2024, 2, 29, 23, 59, 59, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = util::ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->utc, c.want.utc);
    EXPECT_EQ(got->offset, c.want.offset);
  }
  // The same moment in two zones.
  EXPECT_EQ(util::ParseRFC3339("2024-01-15T12:00:00+02:00")->utc,
            util::ParseRFC3339("2024-01-15T10:00:00Z")->utc);
  // Written back with its own offset.
  EXPECT_EQ(util::FormatRFC3339Nano(*util::ParseRFC3339("2024-01-15T12:00:00.250+02:00")),
            "2024-01-15T12:00:00.25+02:00");
}

TEST(RFC3339, Refuses) {
  const char* cases[] = {
      "",
      "2024-01-15",                  // date alone
      "2024-01-15T10:00Z",           // no seconds
      "2024-01-15 10:00:00Z",        // blank instead of T
      "2024-01-15t10:00:00Z",        // lower-case t
      "2024-01-15T10:00:00z",        // lower-case z
      "2024-01-15T10:00:00",         // no zone
      "2024-01-15T10:00:00+0200",    // zone without colon
      "2024-01-15T10:00:00+02",      // zone without minutes
      "2024-01-15T10:00:00.Z",       // empty fraction
      "2024-01-15T10:00:00,5Z",      // comma fraction
      "2024-13-01T10:00:00Z",        // month 13
      "2023-02-29T10:00:00Z",        // not a leap year
      "2024-01-15T24:00:00Z",        // hour 24
      "2024-01-15T10:60:00Z",        // minute 60
      "2024-01-15T10:00:60Z",        // leap second
      "2024-01-15T10:00:00+24:00",   // offset hour 24
      "2024-01-15T10:00:00Z trailing",
      "garbage",
      "24-01-15T10:00:00Z",
      "9999-12-31T23:59:59Z",        // beyond the clock's range
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(util::ParseRFC3339(text).has_value());
  }
}

}  // namespace
