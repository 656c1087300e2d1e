/*
 * Turns one raw log line into a LogEntry. ParseLine fills defaults (time now, severity info, the
 * line as message and raw), trims the line, lower-cases it once for keyword tests, and hands it to
 * a per-type parser; those set type-specific fields and then fall through to ParseSyslog for time,
 * host and service, and NormalizeSeverity runs last. Regex patterns are compiled once in a
 * function-local static and only read afterwards; time fields are read by hand with Cursor and
 * checked against calendar ranges.
 */
#include "logs/parser.hpp"

#include <re2/re2.h>

#include <array>
#include <chrono>

namespace logs {

namespace {

using re2::RE2;
using re2::StringPiece;

// The line patterns are ASCII classes only; matching them byte-wise keeps
// lines with invalid UTF-8 parseable (a stray byte is just a non-space
// character), and costs less than decoding.
RE2::Options LineOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  // Lines may be up to 1 MiB; the default budget would make the captures of
  // a long line fall back to a slower engine.
  o.set_max_mem(64 << 20);
  return o;
}

struct Patterns {
  RE2 syslog{R"(^(\w{3}\s+\d{1,2}\s+\d{2}:\d{2}:\d{2})\s+(\S+)\s+([^:\[\s]+)(?:\[(\d+)\])?:?\s*(.*)$)",
             LineOptions()};
  RE2 iso{R"(^(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?)\s+(.*)$)",
          LineOptions()};
  RE2 access{
      R"(^(\S+)\s+-\s+(\S+)\s+.*?"(?:GET|POST|PUT|DELETE|PATCH|HEAD|OPTIONS)\s+.*?"\s+(\d{3})\s+)",
      LineOptions()};
  RE2 failedPassword{R"(Failed password for (?:invalid user )?(\S+) from (\S+))", LineOptions()};
  RE2 acceptedLogin{R"(Accepted \w+ for (\S+) from (\S+))", LineOptions()};
  RE2 ipv4{R"(\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\b)", LineOptions()};
  RE2 status{R"(\s(\d{3})\s)", LineOptions()};
};

const Patterns& P() {
  // Built on first use; C++ runs the initialization of a function-local static once, even across
  // threads.
  static const Patterns p;
  return p;
}

// Leftmost match with `n` groups (group 0 included) in groups[0..n).
template <size_t N>
bool Find(const RE2& re, std::string_view text, std::array<StringPiece, N>& groups) {
  // Unanchored, so a pattern without ^ may match anywhere in the line.
  return re.Match(StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  groups.data(), static_cast<int>(N));
}

std::string Str(const StringPiece& s) { return std::string(s.data(), s.size()); }

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// ---- civil time helpers ----

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  // month must be 1 to 12; both callers ensure it first.
  return kDays[month - 1];
}

// The instant of the civil fields in UTC; a day beyond the month's end runs
// on into the next month (February 29 of a common year is March 1).
util::Time FromFieldsUTC(int year, int month, int day, int hour, int minute, int second,
                         uint32_t nanos) {
  using namespace std::chrono;
  sys_days first = sys_days{year_month_day{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{1}}};
  util::SysNanos tp = first + days{day - 1} + hours{hour} + minutes{minute} + seconds{second} +
                      nanoseconds{nanos};
  return util::Time::FromUTC(tp);
}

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
    // i never exceeds s.size(), so this subtraction cannot wrap; on failure i stays where it was.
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
  // ".digits", any number of digits (those past nanoseconds are dropped);
  // absent is fine.
  bool Fraction(uint32_t& nanos) {
    nanos = 0;
    if (i >= s.size() || s[i] != '.') return true;
    size_t j = i + 1;
    uint32_t v = 0;
    int n = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      if (n < 9) {
        v = v * 10 + static_cast<uint32_t>(s[j] - '0');
        ++n;
      }
      ++j;
    }
    // A dot with no digits fails the whole time.
    if (j == i + 1) return false;
    // Scales to nanoseconds: ".5" gives 500000000, and ".1234567891" keeps 123456789, the tenth
    // digit dropped.
    for (int k = n; k < 9; ++k) v *= 10;
    nanos = v;
    i = j;
    return true;
  }
};

int MonthIndex(std::string_view m) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  // 0 means not a month name; the comparison ignores ASCII case, so "JAN" and "jan" both give 1.
  if (m.size() != 3) return 0;
  char l[3];
  for (int k = 0; k < 3; ++k) {
    char c = m[static_cast<size_t>(k)];
    l[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (int k = 0; k < 12; ++k)
    if (l[0] == kMonths[k][0] && l[1] == kMonths[k][1] && l[2] == kMonths[k][2]) return k + 1;
  return 0;
}

// "Mon D HH:MM:SS" / "Mon  D HH:MM:SS" / "Mon DD HH:MM:SS": the fields, or
// nothing when the text is not of that form. The day is checked against the
// month's length in a leap year, as the text carries no year.
struct SyslogClock {
  int month, day, hour, minute, second;
};

std::optional<SyslogClock> ReadSyslogClock(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  SyslogClock c{};
  c.month = MonthIndex(text.substr(0, 3));
  if (!c.month) return std::nullopt;
  Cursor cur{text, 3};
  if (!cur.Lit(' ')) return std::nullopt;
  // One optional extra blank pads a single-digit day, as in "Jan  5 10:00:00".
  bool extra = cur.Lit(' ');
  int d1 = 0, d2 = 0;
  if (!cur.Digits(1, d1)) return std::nullopt;
  if (cur.Digits(1, d2)) {
    if (extra) return std::nullopt;  // the extra blank only pads a one-digit day
    c.day = d1 * 10 + d2;
  } else {
    c.day = d1;
  }
  if (!(cur.Lit(' ') && cur.Digits(2, c.hour) && cur.Lit(':') && cur.Digits(2, c.minute) &&
        cur.Lit(':') && cur.Digits(2, c.second) && cur.Done()))
    return std::nullopt;
  // Checked against 2000, a leap year, so "Feb 29" passes here; the year is only chosen later.
  if (c.day < 1 || c.day > DaysIn(c.month, 2000)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  return c;
}

// ---- the parsers ----

void ParseSyslog(models::LogEntry& e, std::string_view text, const util::Time& now) {
  const Patterns& p = P();
  std::array<StringPiece, 6> g;
  // Groups: 1 clock text, 2 host, 3 service, 4 pid, 5 message. Host, service and message are set
  // even when the clock text does not read as a time.
  if (Find(p.syslog, text, g)) {
    if (auto c = ReadSyslogClock(std::string_view(g[1].data(), g[1].size()))) {
      int year = util::ToCivil(now).year;
      util::Time t = FromFieldsUTC(year, c->month, c->day, c->hour, c->minute, c->second, 0);
      // A syslog time carries no year: it takes the year of now and steps back one when that lands
      // in the future. Example: now Jan 2 2024, "Dec 31 23:59:59" gives 2024-12-31, later than
      // now, so 2023-12-31.
      if (t.utc > now.utc)
        t = FromFieldsUTC(year - 1, c->month, c->day, c->hour, c->minute, c->second, 0);
      e.Timestamp = t;
    }
    e.Hostname = Str(g[2]);
    e.Service = Str(g[3]);
    e.Message = Str(g[5]);
    return;
  }
  std::array<StringPiece, 3> iso;
  if (!Find(p.iso, text, iso)) return;
  std::string_view t(iso[1].data(), iso[1].size());
  // Tried in order: 'T' with a zone, blank without, 'T' without; the first that reads wins, and
  // one without a zone is taken as UTC.
  std::optional<util::Time> read = ReadISOTime(t, 'T', true);
  if (!read) read = ReadISOTime(t, ' ', false);
  if (!read) read = ReadISOTime(t, 'T', false);
  if (!read) return;
  e.Timestamp = *read;
  e.Message = Str(iso[2]);
}

void ParseJournal(models::LogEntry& e, std::string_view text, const util::Time& now) {
  // At most four fields split at single blanks; the last keeps the rest.
  std::string_view fields[4];
  size_t n = 0;
  std::string_view rest = text;
  // Splits at most three times; the line after the loop takes the remainder, so n ends between 1
  // and 4.
  while (n < 3) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    fields[n++] = rest.substr(0, sp);
    rest = rest.substr(sp + 1);
  }
  fields[n++] = rest;
  if (n == 4) {
    std::string joined;
    joined.reserve(fields[0].size() + 1 + fields[1].size());
    joined.append(fields[0]).push_back(' ');
    joined.append(fields[1]);
    // The first two fields joined by a blank are read as a zoneless time; only if that reads are
    // fields 2 and 3 taken as host and message, otherwise the whole line goes to ParseSyslog.
    std::optional<util::Time> t = ReadISOTime(joined, 'T', false);
    if (!t) t = ReadISOTime(joined, ' ', false);
    if (t) {
      e.Timestamp = *t;
      e.Hostname = std::string(fields[2]);
      e.Message = std::string(fields[3]);
      return;
    }
  }
  ParseSyslog(e, text, now);
}

void ParseWebAccess(models::LogEntry& e, std::string_view text, const util::Time& now) {
  std::array<StringPiece, 4> g;
  if (Find(P().access, text, g)) {
    e.ParsedIP = Str(g[1]);
    std::string user = Str(g[2]);
    if (user != "-") e.ParsedUser = std::move(user);
    // The regex captured exactly three digits, so this arithmetic gives the number directly.
    int status = (g[3][0] - '0') * 100 + (g[3][1] - '0') * 10 + (g[3][2] - '0');
    e.ParsedStatus = status;
    e.Service = "http";
    if (status >= 500)
      e.Severity = "error";
    else if (status >= 400)
      e.Severity = "warning";
  }
  // ParseSyslog still runs afterwards and may set time, host, service and message from the same
  // line.
  ParseSyslog(e, text, now);
}

void ParseWebError(models::LogEntry& e, std::string_view text, std::string_view lower,
                   const util::Time& now) {
  // Error by default; "crit" beats "warn" when the lower-cased line has both.
  e.Severity = "error";
  if (Contains(lower, "crit"))
    e.Severity = "critical";
  else if (Contains(lower, "warn"))
    e.Severity = "warning";
  ParseSyslog(e, text, now);
}

void ParseAuth(models::LogEntry& e, std::string_view text, const util::Time& now) {
  std::array<StringPiece, 3> g;
  if (Find(P().failedPassword, text, g)) {
    e.ParsedUser = Str(g[1]);
    e.ParsedIP = Str(g[2]);
    e.Severity = "warning";
    e.Message = "Failed login attempt for " + *e.ParsedUser + " from " + *e.ParsedIP;
  } else if (Find(P().acceptedLogin, text, g)) {
    e.ParsedUser = Str(g[1]);
    e.ParsedIP = Str(g[2]);
    e.Severity = "info";
  }
  ParseSyslog(e, text, now);
}

void ParseAppLog(models::LogEntry& e, std::string_view text, std::string_view lower,
                 const util::Time& now) {
  // Tested in this order, so a line with both "error" and "fatal" is marked error here;
  // NormalizeSeverity may raise it to critical afterwards if it contains "critical".
  if (Contains(lower, "error"))
    e.Severity = "error";
  else if (Contains(lower, "warn"))
    e.Severity = "warning";
  else if (Contains(lower, "fatal") || Contains(lower, "critical"))
    e.Severity = "critical";
  ParseSyslog(e, text, now);
}

void NormalizeSeverity(models::LogEntry& e, std::string_view text, std::string_view lower) {
  // Critical keywords always win. Error and warning keywords only raise an entry still at info, so
  // a severity set by a type parser stays. "debug" replaces any severity. Only the first matching
  // branch applies: a line with both "error" and "debug" takes the error branch and never becomes
  // debug.
  if (Contains(lower, "critical") || Contains(lower, "emerg") || Contains(lower, "alert")) {
    e.Severity = "critical";
  } else if (Contains(lower, "error") || Contains(lower, "err ")) {
    if (e.Severity == "info") e.Severity = "error";
  } else if (Contains(lower, "warn")) {
    if (e.Severity == "info") e.Severity = "warning";
  } else if (Contains(lower, "debug")) {
    e.Severity = "debug";
  }
  if (!e.ParsedIP) {
    std::array<StringPiece, 2> g;
    // Fallback address: the first dotted quad of one to three digits per part anywhere in the
    // line.
    if (Find(P().ipv4, text, g)) e.ParsedIP = Str(g[1]);
  }
  if (!e.ParsedStatus) {
    std::array<StringPiece, 2> g;
    if (Find(P().status, text, g)) {
      int v = (g[1][0] - '0') * 100 + (g[1][1] - '0') * 10 + (g[1][2] - '0');
      // The bare three-digit number needs white space on both sides and counts only from 100 to
      // 599; " 042 " gives 42, which is rejected.
      if (v >= 100 && v <= 599) e.ParsedStatus = v;
    }
  }
}

// Multi-byte encodings of the Unicode white space characters (after the
// ASCII ones and U+0085 / U+00A0).
bool SpaceAtEnd(std::string_view s, size_t& len) {
  auto ends = [&](std::string_view suffix) {
    if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) {
      len = suffix.size();
      return true;
    }
    return false;
  };
  // ASCII blank and tab through carriage return are one-byte white space; any other ASCII byte
  // ends the test without trying the multi-byte forms.
  unsigned char last = static_cast<unsigned char>(s.back());
  if (last == ' ' || (last >= '\t' && last <= '\r')) {
    len = 1;
    return true;
  }
  if (last < 0x80) return false;
  if (ends("\xC2\x85") || ends("\xC2\xA0") || ends("\xE1\x9A\x80") || ends("\xE2\x80\xA8") ||
      ends("\xE2\x80\xA9") || ends("\xE2\x80\xAF") || ends("\xE2\x81\x9F") || ends("\xE3\x80\x80"))
    return true;
  // Besides the listed sequences, any three-byte sequence beginning E2 80 with a last byte from 80
  // to 8A counts as white space.
  if (s.size() >= 3 && s[s.size() - 3] == '\xE2' && s[s.size() - 2] == '\x80') {
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c >= 0x80 && c <= 0x8A) {
      len = 3;
      return true;
    }
  }
  return false;
}

bool SpaceAtStart(std::string_view s, size_t& len) {
  unsigned char first = static_cast<unsigned char>(s.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) {
    len = 1;
    return true;
  }
  if (first < 0x80) return false;
  auto starts = [&](std::string_view prefix) {
    if (s.substr(0, prefix.size()) == prefix) {
      len = prefix.size();
      return true;
    }
    return false;
  };
  if (starts("\xC2\x85") || starts("\xC2\xA0") || starts("\xE1\x9A\x80") ||
      starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return true;
  if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80') {
    unsigned char c = static_cast<unsigned char>(s[2]);
    if (c >= 0x80 && c <= 0x8A) {
      len = 3;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && SpaceAtStart(s, len)) s.remove_prefix(len);
  while (!s.empty() && SpaceAtEnd(s, len)) s.remove_suffix(len);
  return s;
}

std::string LowerForKeywords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB0') {
      out.push_back('i');  // U+0130
      ++i;
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x84' && s[i + 2] == '\xAA') {
      out.push_back('k');  // U+212A
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<util::Time> ReadISOTime(std::string_view text, char sep, bool withZone) {
  Cursor c{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  uint32_t nanos = 0;
  if (!(c.Digits(4, y) && c.Lit('-') && c.Digits(2, mo) && c.Lit('-') && c.Digits(2, d) &&
        c.Lit(sep) && c.Digits(2, h) && c.Lit(':') && c.Digits(2, mi) && c.Lit(':') &&
        c.Digits(2, s) && c.Fraction(nanos)))
    return std::nullopt;
  // The day is checked against the real month length of the parsed year, unlike the syslog clock.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(mo, y) || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  int offset = 0;
  if (withZone) {
    if (c.Lit('Z')) {
      offset = 0;
    } else {
      bool neg;
      if (c.Lit('+'))
        neg = false;
      else if (c.Lit('-'))
        neg = true;
      else
        return std::nullopt;
      int oh = 0, om = 0;
      if (!(c.Digits(2, oh) && c.Lit(':') && c.Digits(2, om))) return std::nullopt;
      if (oh > 23 || om > 59) return std::nullopt;
      // The offset is subtracted from the local reading: "12:00:00+02:00" gives 10:00:00 UTC;
      // "-05:30" adds five and a half hours.
      offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    }
  }
  // Any text left after the time or zone rejects the whole string.
  if (!c.Done()) return std::nullopt;
  util::Time t = FromFieldsUTC(y, mo, d, h, mi, s, nanos);
  return util::Time::FromUTC(t.utc - std::chrono::seconds(offset));
}

models::LogEntry ParseLine(std::string_view sourceType, std::string_view line) {
  return ParseLine(sourceType, line, util::Time::NowLocal());
}

models::LogEntry ParseLine(std::string_view type, std::string_view line, const util::Time& now) {
  models::LogEntry e;
  // Kept when no parser reads a time: the given now, in UTC.
  e.Timestamp = now.InUTC();
  e.Severity = "info";
  e.Message = std::string(line);
  // Raw keeps the untrimmed line; parsers see only the trimmed text.
  e.Raw = e.Message;
  std::string_view text = TrimSpace(line);
  // A blank line keeps every default, without severity normalization.
  if (text.empty()) return e;
  std::string lower = LowerForKeywords(text);

  if (type == "auth")
    ParseAuth(e, text, now);
  else if (type == "journalctl")
    ParseJournal(e, text, now);
  else if (type == "nginx_access" || type == "apache_access")
    ParseWebAccess(e, text, now);
  else if (type == "nginx_error" || type == "apache_error")
    ParseWebError(e, text, lower, now);
  else if (type == "php" || type == "mysql" || type == "postgresql")
    ParseAppLog(e, text, lower, now);
  else
    ParseSyslog(e, text, now);

  // Runs last, so keyword rules apply over whatever the type parser set.
  NormalizeSeverity(e, text, lower);
  return e;
}

}  // namespace logs
