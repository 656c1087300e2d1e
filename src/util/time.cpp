#include "util/time.hpp"

#include <ctime>

namespace util {

using namespace std::chrono;

Time Time::NowUTC() { return Time{time_point_cast<nanoseconds>(system_clock::now()), 0}; }

Time Time::NowLocal() {
  auto now = time_point_cast<nanoseconds>(system_clock::now());
  return Time{now, LocalOffsetAt(now)};
}

int32_t LocalOffsetAt(SysNanos tp) {
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(tp).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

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

Time FromCivil(const Civil& c, int32_t offset) {
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)},
                     day{static_cast<unsigned>(c.day)}};
  SysNanos tp = sys_days{ymd} + hours{c.hour} + minutes{c.minute} + seconds{c.second} +
                nanoseconds{c.nanos};
  return Time{tp - seconds(offset), offset};
}

static void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

static void Append4(std::string& out, int v) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  Append2(out, (v / 100) % 100);
  Append2(out, v % 100);
}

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

static std::string FormatBase(const Time& t, bool fraction) {
  std::string out;
  out.reserve(36);
  AppendDateTime(out, ToCivil(t), 'T', fraction);
  AppendOffsetRFC3339(out, t.offset);
  return out;
}

std::string FormatRFC3339Nano(const Time& t) { return FormatBase(t, true); }
std::string FormatRFC3339(const Time& t) { return FormatBase(t, false); }

}  // namespace util
