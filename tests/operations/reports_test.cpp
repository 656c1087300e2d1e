// Report periods, the CSV quoting rule and the CSV and HTML forms of the
// three reports against small expected texts.
#include "operations/reports.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "operations/health.hpp"

namespace {

using namespace std::chrono;

// Builds a UTC instant from Unix seconds, with offset zero, which is why the expected texts print
// the generation time with a Z suffix.
util::Time When(int64_t unix) { return util::Time::FromUTC(util::SysNanos(seconds(unix))); }

const util::Time kGenerated = When(1700000000);  // 2023-11-14T22:13:20Z

// From the table, zero and negative hours fall back to 24, and 168 takes the "Last 7 days" label.
// Other counts, including 1, read "Last N hours" with no singular form. In every case start is the
// generation time minus the resolved hours, kept in UTC.
TEST(ReportPeriod, Labels) {
  struct Case {
    int64_t hours;
    const char* label;
    int64_t back;  // hours before now
  };
  const Case cases[] = {
      {24, "Last 24 hours", 24}, {0, "Last 24 hours", 24},   {-5, "Last 24 hours", 24},
      {168, "Last 7 days", 168}, {12, "Last 12 hours", 12},  {1, "Last 1 hours", 1},
      {48, "Last 48 hours", 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    auto p = operations::parsePeriod(c.hours, kGenerated);
    EXPECT_EQ(p.label, c.label);
    EXPECT_EQ(p.start.utc, kGenerated.utc - hours(c.back));
    EXPECT_EQ(p.start.offset, 0);
  }
  // A period longer than the clock can reach back stays a valid instant.
  auto p = operations::parsePeriod(INT64_MAX, kGenerated);
  // The label keeps the raw count. The test asks only that the start stay earlier than the
  // generation time instead of wrapping past it.
  EXPECT_EQ(p.label, "Last 9223372036854775807 hours");
  EXPECT_LT(p.start, kGenerated);
}

// The cases trace the rule. A field is quoted when it holds a comma, a quote, CR or LF, when it
// begins with a space, a tab or the two-byte sequence shown, or when it is exactly backslash-dot.
// Inner quotes are doubled. Trailing spaces and backslash-dot inside longer text stay bare. An
// empty field list and a single empty field both give a lone newline.
TEST(ReportCSV, Quoting) {
  struct Case {
    std::vector<std::string> fields;
    const char* want;
  };
  const Case cases[] = {
      {{}, "\n"},
      {{""}, "\n"},
      {{"a", "", "b"}, "a,,b\n"},
      {{"plain"}, "plain\n"},
      {{"a,b"}, "\"a,b\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"line\nbreak"}, "\"line\nbreak\"\n"},
      {{"cr\rhere"}, "\"cr\rhere\"\n"},
      {{" lead"}, "\" lead\"\n"},
      {{"\tlead"}, "\"\tlead\"\n"},
      {{"\xC2\xA0nbsp"}, "\"\xC2\xA0nbsp\"\n"},
      {{"trail "}, "trail \n"},
      {{"\\."}, "\"\\.\"\n"},
      {{"\\.x"}, "\\.x\n"},
      {{"x\\."}, "x\\.\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    operations::AppendCSVRecord(out, c.fields);
    EXPECT_EQ(out, c.want);
  }
}

// The alert is created half a second past the hour at a +3600 s offset. The CSV prints it with
// +01:00 and no fraction. Value and threshold print with two decimals, so 85.333 becomes 85.33 and
// 80 becomes 80.00.
models::Alert SampleAlert(int64_t id, std::string title, std::string message) {
  models::Alert a;
  a.ID = id;
  a.RuleID = 2;
  a.Metric = "cpu";
  a.Level = "warning";
  a.Status = "active";
  a.Title = std::move(title);
  a.Message = std::move(message);
  a.Value = 85.333;
  a.Threshold = 80;
  a.CreatedAt = util::FromCivil(util::Civil{2023, 11, 14, 23, 0, 0, 500000000}, 3600);
  return a;
}

// With no summary rows, the resource section is only its header line followed by the blank
// separator, then the four totals.
TEST(ReportCSV, HealthWithEmptySummary) {
  models::HealthReport r;
  r.GeneratedAt = kGenerated;
  r.Period = "Last 24 hours";
  r.ActiveAlerts = 2;
  r.TotalAlerts = 5;
  r.LogCount = 100;
  r.ErrorLogs = 7;
  EXPECT_EQ(operations::ExportHealthCSV(r),
            "Torvane Monitor - System Health Report\n"
            "Generated,2023-11-14T22:13:20Z\n"
            "Period,Last 24 hours\n"
            "\n"
            "Resource,Status,Value,Detail\n"
            "\n"
            "Active Alerts,2\n"
            "Total Alerts (period),5\n"
            "Log Count (period),100\n"
            "Error Logs (period),7\n");
}

// Traced through BuildHealthSummary: 1024 of 2048 gives 50.0% and "1.0 KB used", while 512 of 1024
// gives 50.0% and "512 B used". Load shows the 1-minute figure with two decimals, and zeroed
// network fields give 0 B/s. The test uses find so it pins only this block.
TEST(ReportCSV, HealthWithSummary) {
  models::MetricsSnapshot s;
  s.CPUPercent = 50;
  s.MemoryUsed = 1024;
  s.MemoryTotal = 2048;
  s.DiskUsed = 512;
  s.DiskTotal = 1024;
  s.Load1 = 1;
  s.Load5 = 2;
  s.Load15 = 3;
  models::HealthReport r;
  r.GeneratedAt = kGenerated;
  r.Period = "Last 7 days";
  r.Summary = operations::BuildHealthSummary(&s);
  std::string csv = operations::ExportHealthCSV(r);
  EXPECT_NE(csv.find("Resource,Status,Value,Detail\n"
                     "CPU,healthy,50.0%,\n"
                     "Memory,healthy,50.0%,1.0 KB used\n"
                     "Disk,healthy,50.0%,512 B used\n"
                     "Load,healthy,1.00,5m: 2.00 \xC2\xB7 15m: 3.00\n"
                     "Network,healthy,0 B/s,\xE2\x86\x91 0 B/s\n"
                     "\n"),
            std::string::npos)
      << csv;
}

TEST(ReportCSV, Alerts) {
  models::AlertReport r;
  r.GeneratedAt = kGenerated;
  r.Period = "Last 1 hours";
  r.Total = 2;
  // Each alert carries a different quoting trigger: a comma, inner quotes, the lone backslash-dot
  // and a leading space.
  r.Alerts = {SampleAlert(7, "CPU, again", "said \"high\""), SampleAlert(8, "\\.", " padded")};
  EXPECT_EQ(operations::ExportAlertCSV(r),
            "Torvane Monitor - Alert Report\n"
            "Generated,2023-11-14T22:13:20Z\n"
            "Period,Last 1 hours\n"
            "Total,2\n"
            "\n"
            "id,level,status,metric,title,message,value,threshold,created_at\n"
            "7,warning,active,cpu,\"CPU, again\",\"said \"\"high\"\"\",85.33,80.00,"
            "2023-11-14T23:00:00+01:00\n"
            "8,warning,active,cpu,\"\\.\",\" padded\",85.33,80.00,2023-11-14T23:00:00+01:00\n");
}

// Sections are separated by blank lines. Buckets keep the order they were given, and their labels
// go through the same quoting as any field.
TEST(ReportCSV, Logs) {
  models::LogActivityReport r;
  r.GeneratedAt = kGenerated;
  r.Period = "Last 24 hours";
  r.TotalLogs = 9;
  r.BySeverity = {{"error", 4}, {"info", 5}};
  r.TopSources = {{"syslog", 6}, {"auth, main", 3}};
  r.TopErrors = {{"disk full", 4}};
  EXPECT_EQ(operations::ExportLogCSV(r),
            "Torvane Monitor - Log Activity Report\n"
            "Generated,2023-11-14T22:13:20Z\n"
            "Period,Last 24 hours\n"
            "Total Logs,9\n"
            "\n"
            "Severity,Count\n"
            "error,4\n"
            "info,5\n"
            "\n"
            "Top Sources\n"
            "Source,Count\n"
            "syslog,6\n"
            "\"auth, main\",3\n"
            "\n"
            "Top Errors\n"
            "Message,Count\n"
            "disk full,4\n");
}

// Nothing a row holds may become markup.
TEST(ReportHTML, EscapesEveryInsertedText) {
  const std::string hostile = "<script>alert('x')</script>&\"";
  // Apostrophe and double quote are expected as numeric character references, not named ones.
  const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&#34;";

  models::LogActivityReport logs;
  logs.GeneratedAt = kGenerated;
  logs.Period = hostile;
  logs.BySeverity = {{hostile, 1}};
  logs.TopSources = {{hostile, 2}};
  logs.TopErrors = {{hostile, 3}};
  models::AlertReport alerts;
  alerts.GeneratedAt = kGenerated;
  alerts.Period = hostile;
  auto a = SampleAlert(1, hostile, hostile);
  a.Level = hostile;
  a.Status = hostile;
  a.Metric = hostile;
  alerts.Alerts = {a};
  models::HealthReport health;
  health.GeneratedAt = kGenerated;
  health.Period = hostile;
  // The five strings of the summary row all take the hostile text, and only the trailing number
  // does not.
  health.Summary = {{hostile, hostile, hostile, hostile, hostile, 1}};

  // Each page must contain no raw script tag and at least one escaped copy of the hostile text. It
  // must start with the doctype, declare utf-8 and carry no src or href attribute.
  for (const std::string& page : {operations::ExportLogHTML(logs),
                                  operations::ExportAlertHTML(alerts),
                                  operations::ExportHealthHTML(health)}) {
    EXPECT_EQ(page.find("<script"), std::string::npos) << page;
    EXPECT_NE(page.find(escaped), std::string::npos) << page;
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("href="), std::string::npos);
  }
}

// Each status maps to its own colour on its cell, and the heading uses the healthy colour. The
// remaining strings pin the inline stylesheet rules.
TEST(ReportHTML, HealthPage) {
  models::HealthReport r;
  r.GeneratedAt = kGenerated;
  r.Period = "Last 24 hours";
  r.ActiveAlerts = 1;
  r.TotalAlerts = 2;
  r.LogCount = 3;
  r.ErrorLogs = 4;
  r.Summary = {{"CPU", "critical", "99.0%", "", "cpu", 99},
               {"Memory", "warning", "90.0%", "1.0 GB used", "ram", 90},
               {"Disk", "healthy", "10.0%", "1.0 GB used", "disk", 10}};
  std::string page = operations::ExportHealthHTML(r);
  for (const char* want : {
           "<title>Health Report</title>",
           "<h1 style=\"color: #00C853\">System Health Report</h1>",
           "<p>Generated: 2023-11-14T22:13:20Z<br>Period: Last 24 hours</p>",
           "<tr><th>Resource</th><th>Status</th><th>Value</th><th>Detail</th></tr>",
           "<tr><td>CPU</td><td style=\"color: #EF4444\">critical</td><td>99.0%</td><td></td></tr>",
           "<td style=\"color: #FFB300\">warning</td>",
           "<td style=\"color: #00C853\">healthy</td>",
           "<p>Active Alerts: 1 | Total Alerts: 2 | Logs: 3 | Errors: 4</p>",
           "background: #0d1117", "color: #e6edf3", "padding: 40px", "border-collapse: collapse",
           "width: 100%", "border: 1px solid #30363d", "padding: 8px", "text-align: left",
           "th { background: #161b22; }", "font-family: sans-serif",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
}

TEST(ReportHTML, AlertPageCutsMessages) {
  models::AlertReport r;
  r.GeneratedAt = kGenerated;
  r.Period = "Last 24 hours";
  r.Total = 1;
  // The message has 3 spaces, 150 letters and 2 spaces. The expected cell holds exactly 100
  // letters plus "...", which shows the surrounding whitespace is trimmed before the cut. Without
  // the trim the cell would start with spaces.
  r.Alerts = {SampleAlert(42, "Busy", "   " + std::string(150, 'm') + "  ")};
  std::string page = operations::ExportAlertHTML(r);
  EXPECT_NE(page.find("<h1 style=\"color: #FFB300\">Alert Report</h1>"), std::string::npos);
  EXPECT_NE(page.find("<br>Total: 1</p>"), std::string::npos);
  EXPECT_NE(page.find("<tr><th>ID</th><th>Level</th><th>Status</th><th>Metric</th><th>Title</"
                      "th><th>Message</th></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td>42</td><td>warning</td><td>active</td><td>cpu</td><td>Busy</"
                      "td><td>" +
                      std::string(100, 'm') + "...</td></tr>"),
            std::string::npos)
      << page;
}

// Sections with no buckets still get their heading and header row, with the table closed right
// after.
TEST(ReportHTML, LogPage) {
  models::LogActivityReport r;
  r.GeneratedAt = kGenerated;
  r.Period = "Last 24 hours";
  r.TotalLogs = 12;
  r.BySeverity = {{"info", 12}};
  std::string page = operations::ExportLogHTML(r);
  for (const char* want : {
           "<title>Log Activity Report</title>",
           "<h1 style=\"color: #29B6F6\">Log Activity Report</h1>",
           "<br>Total Logs: 12</p>",
           "h2 { color: #8B9CB3; }",
           "margin-bottom: 24px",
           "<h2>Severity Breakdown</h2>\n<table class=\"spaced\">\n<tr><th>Severity</th><th>Count</th></tr>\n<tr><td>info</td><td>12</td></tr>",
           "<h2>Top Sources</h2>\n<table class=\"spaced\">\n<tr><th>Source</th><th>Count</th></tr>\n</table>",
           "<h2>Top Errors</h2>\n<table class=\"spaced\">\n<tr><th>Message</th><th>Count</th></tr>\n</table>",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
}

}  // namespace
