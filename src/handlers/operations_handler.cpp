/*
 * Serves the operations routes by reading query and path parameters, giving each store call its
 * own deadline and writing the store's result as JSON. The overview and the health report also
 * pass the metrics hub's latest snapshot, and the overview passes the engine's monitoring flag as
 * well. Reports are dispatched on their type; each branch builds its report and hands it to one
 * template. That template picks CSV, HTML or JSON output and the download file name.
 */
#include "handlers/operations_handler.hpp"

#include <charconv>

#include "operations/reports.hpp"
#include "util/duration.hpp"
#include "util/time.hpp"

namespace handlers {

using namespace std::chrono_literals;

// For example, "+12" gives 12, while "+-5" gives 0, because from_chars would otherwise accept the
// "-5" left after the plus; "12abc" and out-of-range values also give 0.
int64_t QueryInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return 0;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

void OperationsHandler::Overview(http::Request& req, http::Response& res) {
  auto d = req.DeadlineAfter(10000ms);
  auto latest = metricsEngine_.hub().Latest();
  bool monitoring = metricsEngine_.IsEnabled();
  // The snapshot is lent by raw pointer and kept alive by latest until the call returns.
  res.Json(200, models::ToJson(store_.GetOverview(d, latest.get(), monitoring)));
}

void OperationsHandler::Timeline(http::Request& req, http::Response& res) {
  auto d = req.DeadlineAfter(15000ms);
  std::string from = req.Query("from").value_or("");
  std::string to = req.Query("to").value_or("");
  // from and to stay empty when absent and go to the store as text; the limit is not bounded here.
  int64_t limit = QueryInt(req.Query("limit").value_or("50"));
  res.Json(200, models::ToJson(store_.GetTimeline(d, from, to, limit)));
}

void OperationsHandler::Correlate(http::Request& req, http::Response& res) {
  std::string atText = req.Query("at").value_or("");
  if (atText.empty()) return res.Error(400, "at timestamp is required");
  auto at = util::ParseRFC3339(atText);
  if (!at) return res.Error(400, "invalid at timestamp");
  std::chrono::nanoseconds window = 5min;
  // An empty or unparseable window keeps the five-minute default instead of failing the request.
  if (auto w = req.Query("window"); w && !w->empty())
    if (auto parsed = util::ParseDuration(*w)) window = *parsed;
  auto d = req.DeadlineAfter(15000ms);
  res.Json(200, models::ToJson(store_.Correlate(d, *at, window)));
}

void OperationsHandler::Search(http::Request& req, http::Response& res) {
  std::string q = req.Query("q").value_or("");
  if (q.empty()) return res.Error(400, "q is required");
  int64_t limit = QueryInt(req.Query("limit").value_or("20"));
  auto d = req.DeadlineAfter(10000ms);
  res.Json(200, models::ToJson(store_.GlobalSearch(d, q, limit)));
}

namespace {

// Sends the report in the asked format under the base file name. The file
// names are fixed texts, so nothing from the request reaches the header.
template <typename ReportT, typename CsvFn, typename HtmlFn>
void serveReport(http::Request& req, http::Response& res, const ReportT& report,
                 const std::string& format, const char* base, CsvFn csv, HtmlFn html) {
  std::string name(base);
  // A CSV export that throws becomes a 500 before any body is written.
  if (format == "csv") {
    std::string body;
    try {
      body = csv(report);
    } catch (const std::exception&) {
      return res.Error(500, "failed to export report");
    }
    res.Text(200, "text/csv", std::move(body));
    res.SetHeader("Content-Disposition", "attachment; filename=" + name + ".csv");
    return;
  }
  if (format == "html" || format == "pdf") {
    // No PDF is produced: the page prints to one from the browser.
    res.Text(200, "text/html; charset=utf-8", html(report));
    res.SetHeader("Content-Disposition", "attachment; filename=" + name + ".html");
    return;
  }
  // Any other format, known or not, falls through to indented JSON. The replace handler writes
  // invalid UTF-8 as the replacement character instead of throwing.
  std::string body;
  try {
    body = models::ToJson(report).dump(2, ' ', false, models::Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return res.Error(500, "failed to export report");
  }
  res.Text(200, "application/json", std::move(body));
  // Only format=json together with download=true adds the attachment header, so the default JSON
  // answer displays inline.
  if (format == "json" && req.Query("download").value_or("") == "true")
    res.SetHeader("Content-Disposition", "attachment; filename=" + name + ".json");
}

}  // namespace

void OperationsHandler::serveHealthReport(http::Request& req, http::Response& res, int64_t hours,
                                          const std::string& format) {
  auto latest = metricsEngine_.hub().Latest();
  // Reports get a 30-second deadline, longer than the other routes.
  auto report = store_.GenerateHealthReport(req.DeadlineAfter(30000ms), hours, latest.get());
  serveReport(req, res, report, format, "health-report", operations::ExportHealthCSV,
              operations::ExportHealthHTML);
}

void OperationsHandler::serveAlertReport(http::Request& req, http::Response& res, int64_t hours,
                                         const std::string& format) {
  auto report = store_.GenerateAlertReport(req.DeadlineAfter(30000ms), hours);
  serveReport(req, res, report, format, "alert-report", operations::ExportAlertCSV,
              operations::ExportAlertHTML);
}

void OperationsHandler::serveLogReport(http::Request& req, http::Response& res, int64_t hours,
                                       const std::string& format) {
  auto report = store_.GenerateLogReport(req.DeadlineAfter(30000ms), hours);
  serveReport(req, res, report, format, "log-report", operations::ExportLogCSV,
              operations::ExportLogHTML);
}

void OperationsHandler::Report(http::Request& req, http::Response& res) {
  std::string type = req.Param("type");
  std::string format = req.Query("format").value_or("json");
  // Unparseable hours become 0 and are passed on unchanged.
  int64_t hours = QueryInt(req.Query("hours").value_or("24"));
  if (type == "health") return serveHealthReport(req, res, hours, format);
  if (type == "alerts") return serveAlertReport(req, res, hours, format);
  if (type == "logs") return serveLogReport(req, res, hours, format);
  res.Error(400, "invalid report type; use health, alerts, or logs");
}

}  // namespace handlers
