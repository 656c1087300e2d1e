// The text form of time values in the database: how they are written and
// every form that is read back.
#include "database/time_codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using util::Civil;
using util::FromCivil;
using util::Time;

// Offsets in these tests are in seconds east of UTC. For example, -(3 * kHour + 30 * 60) is
// -12600, which is written back as -03:30.
constexpr int32_t kHour = 3600;

// The civil fields are read in the zone given by offset, not in UTC. So At(2024, 1, 15, 12, 0, 0,
// 0, 2 * kHour) is the same instant as 10:00 UTC and differs from it only in the offset kept.
Time At(int y, int mo, int d, int h, int mi, int s, uint32_t nanos, int32_t offset) {
  return FromCivil(Civil{y, mo, d, h, mi, s, nanos}, offset);
}

TEST(TimeCodec, FormatTime) {
  struct Case {
    const char* name;
    Time t;
    const char* want;
  };
  // These cases fix the writer's rules. The fraction is padded to nine digits and its trailing
  // zeros are trimmed, so 1'200 ns becomes 000001200 and then .0000012. A zero fraction drops the
  // dot entirely. The offset is always signed and written as HH:MM, even for UTC.
  const Case cases[] = {
      {"half a second past ten UTC", At(2024, 1, 15, 10, 0, 0, 500'000'000, 0),
       "2024-01-15 10:00:00.5+00:00"},
      {"whole second has no fraction", At(2024, 1, 15, 10, 0, 0, 0, 0),
       "2024-01-15 10:00:00+00:00"},
      {"nine fraction digits", At(2024, 1, 15, 10, 0, 0, 123'456'789, 0),
       "2024-01-15 10:00:00.123456789+00:00"},
      {"trailing zeros removed, leading kept", At(2024, 1, 15, 10, 0, 0, 1'200, 0),
       "2024-01-15 10:00:00.0000012+00:00"},
      {"two hours east", At(2024, 6, 30, 23, 59, 59, 0, 2 * kHour), "2024-06-30 23:59:59+02:00"},
      {"west with minutes", At(2023, 12, 31, 1, 2, 3, 250'000'000, -(3 * kHour + 30 * 60)),
       "2023-12-31 01:02:03.25-03:30"},
      {"far east", At(2000, 2, 29, 0, 0, 0, 0, 14 * kHour), "2000-02-29 00:00:00+14:00"},
      {"early date", At(1970, 1, 1, 0, 0, 0, 0, 0), "1970-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is compared as the whole string, so a change in padding, separator or offset sign
    // fails here first.
    EXPECT_EQ(database::FormatTime(c.t), c.want);
  }
}

TEST(TimeCodec, ParseTimeReadsEveryStoredForm) {
  struct Case {
    const char* name;
    const char* text;
    Time want;  // instant and zone offset
  };
  // Each form must give back both the instant and the offset it names. A reader that finds the
  // right clock time but drops the zone fails the offset check. A zone name such as EET is not
  // looked up; only the numeric offset before it counts.
  const Case cases[] = {
      // 1: the default printed form of a time value
      {"printed form", "2024-01-15 10:00:00.5 +0200 EET", At(2024, 1, 15, 10, 0, 0, 500'000'000, 2 * kHour)},
      {"printed form with monotonic note", "2024-01-15 10:00:00.123 -0700 MST m=+0.000100001",
       At(2024, 1, 15, 10, 0, 0, 123'000'000, -7 * kHour)},
      {"printed form, UTC", "2024-01-15 10:00:00 +0000 UTC", At(2024, 1, 15, 10, 0, 0, 0, 0)},
      {"printed form, numeric zone name", "2024-01-15 10:00:00 -0300 -03",
       At(2024, 1, 15, 10, 0, 0, 0, -3 * kHour)},
      // 2: the written form
      {"written form", "2024-01-15 10:00:00.5+00:00", At(2024, 1, 15, 10, 0, 0, 500'000'000, 0)},
      {"written form east", "2024-01-15 12:00:00+02:00", At(2024, 1, 15, 12, 0, 0, 0, 2 * kHour)},
      {"written form west", "2024-01-15 06:30:00.000000001-03:30",
       At(2024, 1, 15, 6, 30, 0, 1, -(3 * kHour + 30 * 60))},
      // 3: with T
      {"T form with offset", "2024-01-15T12:00:00+02:00", At(2024, 1, 15, 12, 0, 0, 0, 2 * kHour)},
      // 4 and 5: no zone, taken as UTC
      {"CURRENT_TIMESTAMP form", "2024-01-15 10:00:00", At(2024, 1, 15, 10, 0, 0, 0, 0)},
      {"no zone with fraction", "2024-01-15 10:00:00.25", At(2024, 1, 15, 10, 0, 0, 250'000'000, 0)},
      {"T without zone", "2024-01-15T10:00:00", At(2024, 1, 15, 10, 0, 0, 0, 0)},
      // 6 and 7: minutes only
      {"minutes only", "2024-01-15 10:07", At(2024, 1, 15, 10, 7, 0, 0, 0)},
      {"minutes only with T", "2024-01-15T10:07", At(2024, 1, 15, 10, 7, 0, 0, 0)},
      // 8: date only
      {"date only", "2024-01-15", At(2024, 1, 15, 0, 0, 0, 0, 0)},
      // a trailing Z is dropped before forms 2 to 8
      {"RFC 3339 UTC", "2024-01-15T10:00:00Z", At(2024, 1, 15, 10, 0, 0, 0, 0)},
      {"RFC 3339 UTC with fraction", "2024-01-15T10:00:00.75Z", At(2024, 1, 15, 10, 0, 0, 750'000'000, 0)},
      {"blank and Z", "2024-01-15 10:00:00Z", At(2024, 1, 15, 10, 0, 0, 0, 0)},
      {"date and Z", "2024-01-15Z", At(2024, 1, 15, 0, 0, 0, 0, 0)},
      {"leap day", "2024-02-29 00:00:00", At(2024, 2, 29, 0, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = database::ParseTime(c.text);
    ASSERT_TRUE(got) << c.text;
    // On failure, the parsed value is printed in the written form, which is easier to compare with
    // the input than raw seconds.
    EXPECT_EQ(got->utc, c.want.utc) << database::FormatTime(*got);
    EXPECT_EQ(got->offset, c.want.offset);
  }
  // The instants themselves, independent of FromCivil.
  EXPECT_EQ(database::FormatTime(database::ParseTime("2024-01-15 10:00:00.5 +0200 EET")->InUTC()),
            "2024-01-15 08:00:00.5+00:00");
  // These checks do not depend on FromCivil: 06:30 at -03:30 is 06:30 + 3:30 = 10:00 UTC, and
  // 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(database::FormatTime(database::ParseTime("2024-01-15T06:30:00-03:30")->InUTC()),
            "2024-01-15 10:00:00+00:00");
}

// Each rejected text is one step off an accepted form: month 13, February 30, February 29 in 2023,
// hour 24, minute 60, a compact offset with no zone name, an hour with no minutes, a one-digit
// month, a two-digit year, a dot with no digits, a blank at either edge, two Zs, and bare epoch
// seconds.
TEST(TimeCodec, ParseTimeRejectsOtherText) {
  const char* cases[] = {
      "",
      "garbage",
      "2024-13-01 10:00:00",
      "2024-02-30",
      "2023-02-29 00:00:00",
      "2024-01-15 24:00:00",
      "2024-01-15 10:60:00",
      "2024-01-15 10:00:00 +0200",  // compact offset needs a zone name
      "2024-01-15 10:00:00+0200",
      "2024-01-15 10",
      "2024-1-15",
      "24-01-15",
      "2024-01-15 10:00:00.",
      "2024-01-15 10:00:00 ",
      " 2024-01-15",
      "2024-01-15 10:00:00ZZ",
      "1705312800",
  };
  for (const char* text : cases) {
    // PrintToString quotes the text, so the empty case and the blank-edged cases can be told apart
    // in the failure trace.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(database::ParseTime(text));
  }
}

// Whatever FormatTime writes must read back with the same instant and the same offset. The
// 999'999'999 case checks that all nine fraction digits survive. The -09:30 case checks a west
// offset with minutes.
TEST(TimeCodec, WrittenFormReadsBackUnchanged) {
  const Time cases[] = {
      At(2024, 1, 15, 10, 0, 0, 500'000'000, 0),
      At(2024, 7, 1, 0, 0, 0, 0, 2 * kHour),
      At(1999, 12, 31, 23, 59, 59, 999'999'999, -(9 * kHour + 30 * 60)),
  };
  for (const auto& t : cases) {
    const std::string text = database::FormatTime(t);
    SCOPED_TRACE(text);
    auto back = database::ParseTime(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->utc, t.utc);
    EXPECT_EQ(back->offset, t.offset);
  }
}

}  // namespace
