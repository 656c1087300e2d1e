#pragma once
// A point in time together with the zone offset it is shown in.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Time {
  SysNanos utc{};       // the instant
  int32_t offset = 0;   // seconds east of UTC, only for display

  static Time NowUTC();
  static Time NowLocal();
  static Time FromUTC(SysNanos tp) { return Time{tp, 0}; }
  Time InUTC() const { return Time{utc, 0}; }
  Time Add(std::chrono::nanoseconds d) const { return Time{utc + d, offset}; }

  friend bool operator==(const Time& a, const Time& b) { return a.utc == b.utc; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.utc <=> b.utc; }
};

// Offset of the local zone at the given instant, in seconds east of UTC.
int32_t LocalOffsetAt(SysNanos tp);

// Civil date and time fields of t in its own offset.
struct Civil {
  int year, month, day, hour, minute, second;
  uint32_t nanos;
};
Civil ToCivil(const Time& t);
// Builds the instant for civil fields expressed at the given offset.
Time FromCivil(const Civil& c, int32_t offset);

// "2006-01-02T15:04:05.999999999Z07:00": fraction with trailing zeros removed,
// "Z" for a zero offset.
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00", no fraction.
std::string FormatRFC3339(const Time& t);
// Reads "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)" exactly (upper
// case T and Z, seconds required, a fraction of one or more digits of which
// the first nine count), keeping the offset. nullopt for anything else and
// for instants outside the nanosecond clock's range (years 1678 to 2261).
std::optional<Time> ParseRFC3339(std::string_view text);
// Appends "YYYY-MM-DD<sep>HH:MM:SS" with the fraction (trailing zeros
// removed, nothing when zero) when asked for.
void AppendDateTime(std::string& out, const Civil& c, char sep, bool fraction);
// Appends the offset as "+hh:mm" ("-hh:mm" west of UTC).
void AppendOffset(std::string& out, int32_t offset);
// Appends the offset as "Z" or "+hh:mm".
void AppendOffsetRFC3339(std::string& out, int32_t offset);
// Appends ".fraction" with trailing zeros removed, nothing when zero.
void AppendFraction(std::string& out, uint32_t nanos);

}  // namespace util
