#pragma once
// The one text form in which time values are written to and read from the
// database.
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace database {

// "YYYY-MM-DD HH:MM:SS[.fraction]+hh:mm" in the zone the value carries.
std::string FormatTime(const util::Time& t);

// Reads every form a DATETIME column may hold; nullopt when none matches.
std::optional<util::Time> ParseTime(std::string_view text);

}  // namespace database
