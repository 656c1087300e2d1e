#pragma once
// Operations routes: overview, timeline, correlation, global search and
// the reports.
#include "http/request.hpp"
#include "metrics/engine.hpp"
#include "operations/store.hpp"

namespace handlers {

class OperationsHandler {
 public:
  OperationsHandler(operations::Store& store, metrics::Engine& metricsEngine)
      : store_(store), metricsEngine_(metricsEngine) {}

  void Overview(http::Request& req, http::Response& res);
  void Timeline(http::Request& req, http::Response& res);
  void Correlate(http::Request& req, http::Response& res);
  void Search(http::Request& req, http::Response& res);
  void Report(http::Request& req, http::Response& res);

 private:
  void serveHealthReport(http::Request& req, http::Response& res, int64_t hours,
                         const std::string& format);
  void serveAlertReport(http::Request& req, http::Response& res, int64_t hours,
                        const std::string& format);
  void serveLogReport(http::Request& req, http::Response& res, int64_t hours,
                      const std::string& format);

  operations::Store& store_;
  metrics::Engine& metricsEngine_;
};

// A whole decimal number with an optional sign, as the query parameters
// take it; 0 for anything else (also for numbers beyond 64 bits).
int64_t QueryInt(std::string_view text);

}  // namespace handlers
