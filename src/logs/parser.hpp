#pragma once
// Turns one raw line of a log source into a LogEntry: time, severity, host,
// service, message, and the client address, user and HTTP status where the
// line shows them. Pure: the patterns are compiled once and only read.
#include <optional>
#include <string>
#include <string_view>

#include "models/log.hpp"
#include "util/time.hpp"

namespace logs {

// Parses with the current time (for lines without a readable time and for
// the year of syslog-form times).
models::LogEntry ParseLine(std::string_view sourceType, std::string_view line);
// The same with a given "now"; its offset picks the local calendar year.
models::LogEntry ParseLine(std::string_view sourceType, std::string_view line,
                           const util::Time& now);

// White space trimmed from both ends (ASCII white space and the Unicode
// space characters).
std::string_view TrimSpace(std::string_view s);
// ASCII letters lower-cased; the two non-ASCII letters whose lower case is
// an ASCII letter (dotted capital I, Kelvin sign) become that letter, so
// keyword tests see what a full Unicode lower-casing would give them.
std::string LowerForKeywords(std::string_view s);

// Reads "YYYY-MM-DD?HH:MM:SS[.fraction]" with `sep` between date and time,
// followed by nothing (taken as UTC) or, when withZone, "Z" or "+hh:mm".
std::optional<util::Time> ReadISOTime(std::string_view text, char sep, bool withZone);

}  // namespace logs
