// Duration text: reading every accepted form and refusing the rest, and the
// written form.
#include "util/duration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

using namespace std::chrono;
using std::chrono::nanoseconds;

// The sign is taken once before all units, and units may be chained or repeated ("1m1m" is 2min).
// Both int64 nanosecond limits are accepted, and 2562047h is the largest whole hour that fits.
TEST(Duration, ParseAccepts) {
  struct Case {
    const char* text;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5m", 5min},
      {"1h", 1h},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {"2h45m", 2h + 45min},
      {"1h30m15s", 1h + 30min + 15s},
      {"-1.5h", -90min},
      {"+5s", 5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.0s", 1s},
      {"10ns", 10ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},  // micro sign
      {"3\xCE\xBCs", 3us},  // Greek mu
      {"1.000000001s", 1s + 1ns},
      {"0.1ms", 100us},
      {"1m1m", 2min},
      {"1s500ms", 1500ms},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"2562047h", 2562047h},
  };
  // SCOPED_TRACE adds the text to any failure, so a failing row can be found inside the shared
  // loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = util::ParseDuration(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), c.want.count());
  }
}

// Only zero may omit a unit, and even "00" is refused. Units are case-sensitive, no spaces are
// allowed anywhere, and a sign may only lead. "9223372036854775808ns" and "2562048h" are each one
// step past what int64 nanoseconds can hold.
TEST(Duration, ParseRefuses) {
  const char* cases[] = {
      "",       "bogus", "5",     "1",      "-",      "+",       ".",      ".s",    "1x",
      "1 s",    " 1s",   "1s ",   "1S",     "1H",     "1d",      "1sec",   "s",     "1.2.3s",
      "--1s",   "1e3s",  "00",    "9223372036854775808ns",     "2562048h", "1h-1m", "0x10s",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(util::ParseDuration(text).has_value());
  }
}

// Units run from largest to smallest and zeros below the leading unit are kept ("5m0s"). Below one
// second a single unit with a decimal fraction is used ("1.5ms"), and "µs" is written as the
// two-byte micro sign.
TEST(Duration, Format) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {90s, "1m30s"},
      {2500ms, "2.5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {999ns, "999ns"},
      {1ns, "1ns"},
      {1s + 1ns, "1.000000001s"},
      {-90min, "-1h30m0s"},
      {-500ms, "-500ms"},
      {26h + 3min + 4s, "26h3m4s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(util::FormatDuration(c.d), c.want);
  }
}

// Round trip: each written form must parse back to the same count, including a negative and a
// mixed value.
TEST(Duration, WrittenFormReadsBack) {
  for (nanoseconds d : {nanoseconds(1), nanoseconds(1234), nanoseconds(1234567),
                        nanoseconds(987654321012), nanoseconds(-36000000000000)}) {
    auto back = util::ParseDuration(util::FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << util::FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
