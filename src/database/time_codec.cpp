/*
 * Writes time values in one text form and reads them back from several. ParseTime first tries the
 * printed form, which carries a zone abbreviation, after cutting off any " m=" note. It then runs
 * TryLayout over a fixed order of layouts: clock with seconds and a colon offset, clock with
 * seconds and no offset, clock without seconds, and finally a bare date. Each clock layout is
 * tried with ' ' and then with 'T' as the separator. Every layout reads through a Cursor and must
 * use up the whole text, so trailing text makes that layout fail and the next one is tried.
 */
#include "database/time_codec.hpp"

namespace database {

namespace {

// A small cursor over the text; every reader fails without moving on error.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool Done() const { return i == s.size(); }
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool Digits(size_t n, int& out) {
    // Written as size minus position so it cannot wrap, since no reader ever moves i past the
    // size.
    if (s.size() - i < n) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // Position and out change only after every digit has been checked, so a failed read leaves
    // both as they were.
    i += n;
    out = v;
    return true;
  }
  // ".digits" (1 to 9); absent is fine.
  bool Fraction(uint32_t& nanos) {
    nanos = 0;
    if (i >= s.size() || s[i] != '.') return true;
    size_t j = i + 1;
    uint32_t v = 0;
    int n = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      // A tenth digit fails the read; it is not rounded or dropped.
      if (n == 9) return false;
      v = v * 10 + static_cast<uint32_t>(s[j] - '0');
      ++n;
      ++j;
    }
    // A dot with no digits after it is a failure, not an absent fraction.
    if (n == 0) return false;
    // Scales to nanoseconds: ".5" reads as 5 and becomes 500000000, ".123456" becomes 123456000.
    for (int k = n; k < 9; ++k) v *= 10;
    nanos = v;
    i = j;
    return true;
  }
};

bool DaysValid(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1];
  // Gregorian leap rule: years 2024 and 2000 allow 29 days, 1900 allows 28.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

bool ReadDate(Cursor& c, util::Civil& out) {
  return c.Digits(4, out.year) && c.Lit('-') && c.Digits(2, out.month) && c.Lit('-') &&
         c.Digits(2, out.day) && DaysValid(out.year, out.month, out.day);
}

bool ReadClock(Cursor& c, util::Civil& out, bool withSeconds) {
  if (!(c.Digits(2, out.hour) && c.Lit(':') && c.Digits(2, out.minute))) return false;
  if (withSeconds && !(c.Lit(':') && c.Digits(2, out.second))) return false;
  // Ranges are checked after reading; when withSeconds is false, second keeps the zero the
  // caller's value-initialised Civil gave it.
  return out.hour < 24 && out.minute < 60 && out.second < 60;
}

enum class Zone { None, Colon, Compact };

bool ReadOffset(Cursor& c, Zone z, int32_t& offset) {
  bool neg;
  if (c.Lit('+'))
    neg = false;
  else if (c.Lit('-'))
    neg = true;
  else
    return false;
  int h = 0, m = 0;
  if (!c.Digits(2, h)) return false;
  // Colon needs the form "+05:30", Compact needs "+0530"; a sign is required either way.
  if (z == Zone::Colon && !c.Lit(':')) return false;
  if (!c.Digits(2, m)) return false;
  if (h > 23 || m > 59) return false;
  // Seconds east of UTC, for example "-07:00" gives -25200.
  offset = (h * 3600 + m * 60) * (neg ? -1 : 1);
  return true;
}

// One layout: date, separator, clock (with optional fraction when seconds
// are present), then the zone as described.
std::optional<util::Time> TryLayout(std::string_view text, char sep, bool withClock,
                                    bool withSeconds, Zone zone) {
  Cursor c{text};
  util::Civil civ{};
  if (!ReadDate(c, civ)) return std::nullopt;
  int32_t offset = 0;
  if (withClock) {
    if (!c.Lit(sep)) return std::nullopt;
    if (!ReadClock(c, civ, withSeconds)) return std::nullopt;
    if (withSeconds && !c.Fraction(civ.nanos)) return std::nullopt;
    if (zone != Zone::None && !ReadOffset(c, zone, offset)) return std::nullopt;
  }
  if (!c.Done()) return std::nullopt;
  return util::FromCivil(civ, offset);
}

// "2006-01-02 15:04:05.999999999 -0700 MST", the default printed form of a
// time value, with a monotonic-clock note ("m=+1.5") already cut off.
std::optional<util::Time> TryPrinted(std::string_view text) {
  Cursor c{text};
  util::Civil civ{};
  int32_t offset = 0;
  if (!ReadDate(c, civ) || !c.Lit(' ') || !ReadClock(c, civ, true) || !c.Fraction(civ.nanos) ||
      !c.Lit(' ') || !ReadOffset(c, Zone::Compact, offset) || !c.Lit(' '))
    return std::nullopt;
  // Whatever follows the blank after the offset is the zone abbreviation, such as "MST"; it is
  // only checked for allowed characters, and the numeric offset alone sets the time.
  std::string_view abbr = text.substr(c.i);
  if (abbr.empty()) return std::nullopt;
  for (char ch : abbr) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '+' || ch == '-';
    if (!ok) return std::nullopt;
  }
  return util::FromCivil(civ, offset);
}

}  // namespace

std::string FormatTime(const util::Time& t) {
  std::string out;
  // Enough room for the date, the clock, nine fraction digits and a "+hh:mm" offset.
  out.reserve(36);
  util::AppendDateTime(out, util::ToCivil(t), ' ', true);
  util::AppendOffset(out, t.offset);
  return out;
}

std::optional<util::Time> ParseTime(std::string_view text) {
  {
    std::string_view s = text;
    // Only the printed-form attempt sees the shortened text; the layouts below start again from
    // the full text.
    if (auto pos = s.find(" m="); pos != std::string_view::npos) s = s.substr(0, pos);
    if (auto t = TryPrinted(s)) return t;
  }
  std::string_view s = text;
  // A trailing Z is dropped, so "2024-01-02T03:04:05Z" matches a no-offset layout and reads with
  // offset 0.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  for (char sep : {' ', 'T'})
    if (auto t = TryLayout(s, sep, true, true, Zone::Colon)) return t;
  for (char sep : {' ', 'T'})
    if (auto t = TryLayout(s, sep, true, true, Zone::None)) return t;
  for (char sep : {' ', 'T'})
    if (auto t = TryLayout(s, sep, true, false, Zone::None)) return t;
  // Last resort: a date alone, with the clock fields and the offset left at zero.
  return TryLayout(s, ' ', false, false, Zone::None);
}

}  // namespace database
