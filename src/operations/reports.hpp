#pragma once
// Report periods and the CSV and HTML forms of the three reports.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/operations.hpp"
#include "util/time.hpp"

namespace operations {

struct Period {
  util::Time start;   // UTC
  std::string label;  // "Last 24 hours", "Last 7 days", "Last 12 hours"
};

// The last `hours` hours before now (24 when 0 or less).
Period parsePeriod(int64_t hours, const util::Time& now);
Period parsePeriod(int64_t hours);

// One CSV record, each field quoted when it holds a comma, a double quote,
// a carriage return or a line feed, begins with white space, or is "\." alone;
// ends with a line feed. No fields: an empty line.
void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields);

// Building in memory cannot fail, so these return the text itself.
std::string ExportHealthCSV(const models::HealthReport& r);
std::string ExportAlertCSV(const models::AlertReport& r);
std::string ExportLogCSV(const models::LogActivityReport& r);

// Self-contained pages; every inserted text is HTML-escaped.
std::string ExportHealthHTML(const models::HealthReport& r);
std::string ExportAlertHTML(const models::AlertReport& r);
std::string ExportLogHTML(const models::LogActivityReport& r);

}  // namespace operations
