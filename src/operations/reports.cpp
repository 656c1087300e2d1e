/*
 * Turns the three report records into downloadable CSV and HTML text and computes report periods.
 * CSV output goes field by field through AppendCSVRecord, with quoting decided by NeedsQuotes.
 * HTML pages are assembled from AppendHead, table helpers that escape every cell with
 * util::HtmlEscape, and AppendTail. parsePeriod supplies both the start time the store queries
 * with and the label printed in each report, so the two come from the same hour count.
 */
#include "operations/reports.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "util/text.hpp"

namespace operations {

namespace {

using namespace std::chrono;

// Longer periods reach back before 1800 anyway; beyond about 2.5 million
// hours the start would leave the range of the nanosecond clock.
constexpr int64_t kMaxPeriodHours = 2'000'000;

// Gives two-decimal text for alert values and thresholds, so 87.456 becomes 87.46. It uses the
// same fit-or-reprint steps as Printf in health.cpp, with a 64-byte first try.
std::string Fixed2(double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.2f", v);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Empty fields stay bare, so an empty value is written as nothing between commas. The last check
// looks only at the first UTF-8 character, so a field such as " x" that begins with any white
// space gets quotes.
bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  for (char c : f)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  return util::IsSpaceRune(util::FirstRune(f).first);
}

// All report timestamps are written as RFC 3339 text.
std::string Time(const util::Time& t) { return util::FormatRFC3339(t); }

// The shared head of the three pages, up to and including the opening body tag.
void AppendHead(std::string& out, std::string_view title) {
  out +=
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
  out += util::HtmlEscape(title);
  out +=
      "</title>\n<style>\n"
      "body { font-family: sans-serif; background: #0d1117; color: #e6edf3; padding: 40px; }\n"
      "table { border-collapse: collapse; width: 100%; }\n"
      "th, td { border: 1px solid #30363d; padding: 8px; text-align: left; }\n"
      "th { background: #161b22; }\n"
      "h2 { color: #8B9CB3; }\n"
      ".spaced { margin-bottom: 24px; }\n"
      "</style>\n</head>\n<body>\n";
}

void AppendTail(std::string& out) { out += "</body>\n</html>\n"; }

void AppendHeaderRow(std::string& out, std::initializer_list<std::string_view> names) {
  out += "<tr>";
  for (auto n : names) {
    out += "<th>";
    out += util::HtmlEscape(n);
    out += "</th>";
  }
  out += "</tr>\n";
}

void AppendCell(std::string& out, std::string_view text) {
  out += "<td>";
  out += util::HtmlEscape(text);
  out += "</td>";
}

// Shared by the severity, source and error sections of the log page. Rows arrive as label/count
// pairs so that both a CountMap and a bucket list can feed it.
void AppendBucketTable(std::string& out, std::string_view heading, std::string_view column,
                       const std::vector<std::pair<std::string, int64_t>>& rows) {
  out += "<h2>";
  out += util::HtmlEscape(heading);
  out += "</h2>\n<table class=\"spaced\">\n";
  AppendHeaderRow(out, {column, "Count"});
  for (const auto& [label, count] : rows) {
    out += "<tr>";
    AppendCell(out, label);
    AppendCell(out, std::to_string(count));
    out += "</tr>\n";
  }
  out += "</table>\n";
}

// Copies the buckets into the pair form AppendBucketTable takes, keeping their order.
std::vector<std::pair<std::string, int64_t>> Rows(const std::vector<models::AnalyticsBucket>& b) {
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(b.size());
  for (const auto& x : b) out.emplace_back(x.Label, x.Count);
  return out;
}

}  // namespace

// Non-positive input falls back to 24. Only the start is clamped to kMaxPeriodHours; the label
// keeps the requested count, so 3000000 reaches back 2000000 hours yet reads "Last 3000000 hours".
// Exactly 24 and 168 get the named labels, while 48 reads "Last 48 hours".
Period parsePeriod(int64_t hrs, const util::Time& now) {
  if (hrs <= 0) hrs = 24;
  Period p;
  p.start = now.InUTC().Add(-hours(std::min(hrs, kMaxPeriodHours)));
  if (hrs == 24)
    p.label = "Last 24 hours";
  else if (hrs == 168)
    p.label = "Last 7 days";
  else
    p.label = "Last " + std::to_string(hrs) + " hours";
  return p;
}

// Uses the current UTC time. The store calls the two-argument form with its GeneratedAt, so a
// report's time and its period start agree.
Period parsePeriod(int64_t hrs) { return parsePeriod(hrs, util::Time::NowUTC()); }

// Fields are separated by commas with no padding. In a quoted field each inner double quote is
// doubled, so a"b is written as "a""b".
void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

// Writes a title line, the generated time and the period, a blank line, and one row per health
// line. After another blank line come four label/count rows, printed as given with nothing
// recomputed.
std::string ExportHealthCSV(const models::HealthReport& r) {
  std::string out;
  AppendCSVRecord(out, {"Torvane Monitor - System Health Report"});
  AppendCSVRecord(out, {"Generated", Time(r.GeneratedAt)});
  AppendCSVRecord(out, {"Period", r.Period});
  AppendCSVRecord(out, {});
  AppendCSVRecord(out, {"Resource", "Status", "Value", "Detail"});
  for (const auto& h : r.Summary) AppendCSVRecord(out, {h.Name, h.Status, h.Value, h.Detail});
  AppendCSVRecord(out, {});
  AppendCSVRecord(out, {"Active Alerts", std::to_string(r.ActiveAlerts)});
  AppendCSVRecord(out, {"Total Alerts (period)", std::to_string(r.TotalAlerts)});
  AppendCSVRecord(out, {"Log Count (period)", std::to_string(r.LogCount)});
  AppendCSVRecord(out, {"Error Logs (period)", std::to_string(r.ErrorLogs)});
  return out;
}

// Lists the alerts in the record in their order. Total is printed as given and can exceed the
// listed rows when the store capped the list.
std::string ExportAlertCSV(const models::AlertReport& r) {
  std::string out;
  AppendCSVRecord(out, {"Torvane Monitor - Alert Report"});
  AppendCSVRecord(out, {"Generated", Time(r.GeneratedAt)});
  AppendCSVRecord(out, {"Period", r.Period});
  AppendCSVRecord(out, {"Total", std::to_string(r.Total)});
  AppendCSVRecord(out, {});
  AppendCSVRecord(out, {"id", "level", "status", "metric", "title", "message", "value",
                        "threshold", "created_at"});
  for (const auto& a : r.Alerts)
    AppendCSVRecord(out, {std::to_string(a.ID), a.Level, a.Status, a.Metric, a.Title, a.Message,
                          Fixed2(a.Value), Fixed2(a.Threshold), Time(a.CreatedAt)});
  return out;
}

std::string ExportLogCSV(const models::LogActivityReport& r) {
  std::string out;
  AppendCSVRecord(out, {"Torvane Monitor - Log Activity Report"});
  AppendCSVRecord(out, {"Generated", Time(r.GeneratedAt)});
  AppendCSVRecord(out, {"Period", r.Period});
  AppendCSVRecord(out, {"Total Logs", std::to_string(r.TotalLogs)});
  AppendCSVRecord(out, {});
  AppendCSVRecord(out, {"Severity", "Count"});
  // Severities come out in the map's sorted key order, not by count.
  for (const auto& [sev, n] : r.BySeverity) AppendCSVRecord(out, {sev, std::to_string(n)});
  AppendCSVRecord(out, {});
  AppendCSVRecord(out, {"Top Sources"});
  AppendCSVRecord(out, {"Source", "Count"});
  for (const auto& b : r.TopSources) AppendCSVRecord(out, {b.Label, std::to_string(b.Count)});
  AppendCSVRecord(out, {});
  AppendCSVRecord(out, {"Top Errors"});
  AppendCSVRecord(out, {"Message", "Count"});
  for (const auto& b : r.TopErrors) AppendCSVRecord(out, {b.Label, std::to_string(b.Count)});
  return out;
}

std::string ExportHealthHTML(const models::HealthReport& r) {
  std::string out;
  AppendHead(out, "Health Report");
  out += "<h1 style=\"color: #00C853\">System Health Report</h1>\n<p>Generated: ";
  out += util::HtmlEscape(Time(r.GeneratedAt));
  out += "<br>Period: ";
  out += util::HtmlEscape(r.Period);
  out += "</p>\n<table>\n";
  AppendHeaderRow(out, {"Resource", "Status", "Value", "Detail"});
  for (const auto& h : r.Summary) {
    // Warning is shown amber and critical red; any other status, healthy included, is green. Only
    // these colour constants and the decimal counts below go into the page unescaped.
    const char* colour = h.Status == "warning"    ? "#FFB300"
                         : h.Status == "critical" ? "#EF4444"
                                                  : "#00C853";
    out += "<tr>";
    AppendCell(out, h.Name);
    out += "<td style=\"color: ";
    out += colour;
    out += "\">";
    out += util::HtmlEscape(h.Status);
    out += "</td>";
    AppendCell(out, h.Value);
    AppendCell(out, h.Detail);
    out += "</tr>\n";
  }
  out += "</table>\n<p>Active Alerts: " + std::to_string(r.ActiveAlerts) +
         " | Total Alerts: " + std::to_string(r.TotalAlerts) +
         " | Logs: " + std::to_string(r.LogCount) + " | Errors: " + std::to_string(r.ErrorLogs) +
         "</p>\n";
  AppendTail(out);
  return out;
}

std::string ExportAlertHTML(const models::AlertReport& r) {
  std::string out;
  AppendHead(out, "Alert Report");
  out += "<h1 style=\"color: #FFB300\">Alert Report</h1>\n<p>Generated: ";
  out += util::HtmlEscape(Time(r.GeneratedAt));
  out += "<br>Period: ";
  out += util::HtmlEscape(r.Period);
  out += "<br>Total: " + std::to_string(r.Total) + "</p>\n<table>\n";
  AppendHeaderRow(out, {"ID", "Level", "Status", "Metric", "Title", "Message"});
  for (const auto& a : r.Alerts) {
    out += "<tr>";
    AppendCell(out, std::to_string(a.ID));
    AppendCell(out, a.Level);
    AppendCell(out, a.Status);
    AppendCell(out, a.Metric);
    AppendCell(out, a.Title);
    // Only the message is shortened here, first by util::TrimSpace and then by util::CutBytes with
    // 100. The CSV form keeps the message whole.
    AppendCell(out, util::CutBytes(util::TrimSpace(a.Message), 100));
    out += "</tr>\n";
  }
  out += "</table>\n";
  AppendTail(out);
  return out;
}

std::string ExportLogHTML(const models::LogActivityReport& r) {
  std::string out;
  AppendHead(out, "Log Activity Report");
  out += "<h1 style=\"color: #29B6F6\">Log Activity Report</h1>\n<p>Generated: ";
  out += util::HtmlEscape(Time(r.GeneratedAt));
  out += "<br>Period: ";
  out += util::HtmlEscape(r.Period);
  out += "<br>Total Logs: " + std::to_string(r.TotalLogs) + "</p>\n";
  // The severity map is copied into pairs through its iterator range, so severities appear sorted.
  // Sources and errors keep the order in which the store ranked them.
  AppendBucketTable(out, "Severity Breakdown", "Severity",
                    {r.BySeverity.begin(), r.BySeverity.end()});
  AppendBucketTable(out, "Top Sources", "Source", Rows(r.TopSources));
  AppendBucketTable(out, "Top Errors", "Message", Rows(r.TopErrors));
  AppendTail(out);
  return out;
}

}  // namespace operations
