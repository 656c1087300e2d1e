/*
 * Converts between Time instants (UTC nanoseconds plus a display offset) and civil fields, and
 * formats and parses the RFC 3339 form. ToCivil shifts the instant by its offset and splits it
 * with the chrono calendar types, and FromCivil does the reverse. Formatting runs through ToCivil
 * and the Append helpers into one string. ParseRFC3339 reads fixed-width fields with ReadDigits
 * and ReadLit, checks ranges and the calendar date, then calls FromCivil keeping the parsed
 * offset.
 */
#include "util/time.hpp"

#include <ctime>

namespace util {

using namespace std::chrono;

Time Time::NowUTC() { return Time{time_point_cast<nanoseconds>(system_clock::now()), 0}; }

Time Time::NowLocal() {
  auto now = time_point_cast<nanoseconds>(system_clock::now());
  return Time{now, LocalOffsetAt(now)};
}

// The instant is floored to whole seconds for localtime_r, and tm_gmtoff is the zone's offset at
// that moment, so daylight-saving changes are taken into account.
int32_t LocalOffsetAt(SysNanos tp) {
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(tp).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// floor, not truncation, keeps instants before 1970 on the right day. For -0.5 s, floor gives the
// previous day and tod is 86399.5 s, so the result is 23:59:59 with nanos 500000000.
Civil ToCivil(const Time& t) {
  auto shifted = t.utc + seconds(t.offset);
  auto day = floor<days>(shifted);
  year_month_day ymd{day};
  auto tod = shifted - day;
  auto secs = duration_cast<seconds>(tod);
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(secs.count() / 3600);
  c.minute = static_cast<int>((secs.count() / 60) % 60);
  c.second = static_cast<int>(secs.count() % 60);
  c.nanos = static_cast<uint32_t>((tod - secs).count());
  return c;
}

// The fields are read as if they were UTC, then the offset is subtracted: 12:00 at +02:00 becomes
// 10:00 UTC.
Time FromCivil(const Civil& c, int32_t offset) {
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)},
                     day{static_cast<unsigned>(c.day)}};
  SysNanos tp = sys_days{ymd} + hours{c.hour} + minutes{c.minute} + seconds{c.second} +
                nanoseconds{c.nanos};
  return Time{tp - seconds(offset), offset};
}

// Writes the last two decimal digits, zero-padded: 7 gives "07".
static void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// A negative year gets a leading minus, then four digits: 2006 is written as "20" then "06".
static void Append4(std::string& out, int v) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  Append2(out, (v / 100) % 100);
  Append2(out, v % 100);
}

// All nine digits are filled from the right, so 5000000 becomes "005000000", and trailing zeros
// are then dropped to give ".005".
void AppendFraction(std::string& out, uint32_t nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, static_cast<size_t>(len));
}

// Works on the absolute value: -19800 gives "-05:30". Leftover seconds below a minute are dropped.
void AppendOffset(std::string& out, int32_t offset) {
  out.push_back(offset < 0 ? '-' : '+');
  int32_t a = offset < 0 ? -offset : offset;
  Append2(out, a / 3600);
  out.push_back(':');
  Append2(out, (a / 60) % 60);
}

void AppendOffsetRFC3339(std::string& out, int32_t offset) {
  if (offset == 0)
    out.push_back('Z');
  else
    AppendOffset(out, offset);
}

void AppendDateTime(std::string& out, const Civil& c, char sep, bool fraction) {
  Append4(out, c.year);
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back(sep);
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
  if (fraction) AppendFraction(out, c.nanos);
}

// 36 bytes fits the longest result: 19 for the date and time, 10 for a nine-digit fraction and 6
// for the offset.
static std::string FormatBase(const Time& t, bool fraction) {
  std::string out;
  out.reserve(36);
  AppendDateTime(out, ToCivil(t), 'T', fraction);
  AppendOffsetRFC3339(out, t.offset);
  return out;
}

namespace {

// Reads exactly n digits at i. On failure, i and out are left unchanged. Callers only move i
// within s, so s.size() - i does not wrap.
bool ReadDigits(std::string_view s, size_t& i, size_t n, int& out) {
  if (s.size() - i < n) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  out = v;
  return true;
}

bool ReadLit(std::string_view s, size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view s) {
  size_t i = 0;
  Civil c{};
  // Short-circuit evaluation keeps i moving left to right, and any missing field or separator
  // rejects the text.
  if (!(ReadDigits(s, i, 4, c.year) && ReadLit(s, i, '-') && ReadDigits(s, i, 2, c.month) &&
        ReadLit(s, i, '-') && ReadDigits(s, i, 2, c.day) && ReadLit(s, i, 'T') &&
        ReadDigits(s, i, 2, c.hour) && ReadLit(s, i, ':') && ReadDigits(s, i, 2, c.minute) &&
        ReadLit(s, i, ':') && ReadDigits(s, i, 2, c.second)))
    return std::nullopt;
  // The day is left to the calendar check below, which knows month lengths and leap years:
  // 2023-02-29 fails and 2024-02-29 passes. A second of 60 is rejected.
  if (c.month < 1 || c.month > 12 || c.hour > 23 || c.minute > 59 || c.second > 59)
    return std::nullopt;
  if (!year_month_day{year{c.year}, month{static_cast<unsigned>(c.month)},
                      day{static_cast<unsigned>(c.day)}}
           .ok())
    return std::nullopt;
  // Any number of digits is read, but only the first nine count, scaled up to nanoseconds. ".5"
  // gives 5, then 500000000. ".1234567891" keeps 123456789.
  if (ReadLit(s, i, '.')) {
    size_t start = i;
    uint32_t nanos = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      if (i - start < 9) nanos = nanos * 10 + static_cast<uint32_t>(s[i] - '0');
    if (i == start) return std::nullopt;
    for (size_t k = i - start; k < 9; ++k) nanos *= 10;
    c.nanos = nanos;
  }
  int32_t offset = 0;
  if (!ReadLit(s, i, 'Z')) {
    bool neg;
    if (ReadLit(s, i, '+'))
      neg = false;
    else if (ReadLit(s, i, '-'))
      neg = true;
    else
      return std::nullopt;
    int h = 0, m = 0;
    if (!(ReadDigits(s, i, 2, h) && ReadLit(s, i, ':') && ReadDigits(s, i, 2, m)))
      return std::nullopt;
    // Offsets up to plus or minus 23:59 are accepted.
    if (h > 23 || m > 59) return std::nullopt;
    offset = (h * 3600 + m * 60) * (neg ? -1 : 1);
  }
  if (i != s.size()) return std::nullopt;
  // Instants are nanoseconds since 1970 in 64 bits: about 1677-09-21 to
  // 2262-04-11. Whole years inside that span are accepted.
  if (c.year < 1678 || c.year > 2261) return std::nullopt;
  return FromCivil(c, offset);
}

std::string FormatRFC3339Nano(const Time& t) { return FormatBase(t, true); }
std::string FormatRFC3339(const Time& t) { return FormatBase(t, false); }

}  // namespace util
