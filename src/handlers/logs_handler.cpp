/*
 * Maps log routes onto the log engine's store and its live stream hub. Search and export share
 * BindLogSearchQuery, which reads the query string into a search query. Export then overrides the
 * paging and renders JSON or CSV. Deadlines are set per route, from 5 seconds for single rows up
 * to 60 for export. Most failures answer a fixed 500. Source creation and deletion answer 400 with
 * the exception text, and so does an invalid regex. The stream route checks a token taken from the
 * query string before handing the response to the hub.
 */
#include "handlers/logs_handler.hpp"

#include <charconv>

#include "http/body.hpp"
#include "http/stream.hpp"
#include "http/token.hpp"

namespace handlers {

using namespace std::chrono_literals;

namespace {

constexpr auto kShort = 5000ms;

// A decimal integer with an optional sign; nullopt when the text is not one
// or does not fit.
std::optional<int64_t> ParseInt(std::string_view s) {
  // One '+' is stripped by hand; a second sign after it, as in "++1" or "+-1", is refused.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  // from_chars takes an optional '-' and digits; overflow or no digits sets ec, and "12x" leaves p
  // short of the end, so both give nullopt.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Exactly six spellings count for each value; anything else, such as "yes" or "TRUE " with a
// space, is nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::optional<int64_t> PathID(const http::Request& req) { return ParseInt(req.Param("id")); }

models::Json SourcesJson(const std::vector<models::LogSource>& list) {
  models::Json arr = models::Json::array();
  for (const auto& s : list) arr.push_back(models::ToJson(s));
  return arr;
}

}  // namespace

models::LogSearchQuery BindLogSearchQuery(const http::Request& req) {
  models::LogSearchQuery q;
  // Each step reads one key; false stops the filling.
  auto text = [&](const char* key, std::string& out) {
    out = req.Query(key).value_or("");
    return true;
  };
  auto integer = [&](const char* key, int64_t& out) {
    std::string v = req.Query(key).value_or("");
    // An empty or missing value leaves the field as it was and lets the chain go on.
    if (v.empty()) return true;
    auto n = ParseInt(v);
    // A bad value, such as status_code=abc, returns false and stops the chain before the next key
    // is read.
    if (!n) return false;
    out = *n;
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    std::string v = req.Query(key).value_or("");
    if (v.empty()) return true;
    auto b = ParseBool(v);
    if (!b) return false;
    out = *b;
    return true;
  };
  (void)(text("q", q.Q) && flag("regex", q.Regex) && text("ip", q.IP) &&
         text("username", q.Username) && integer("status_code", q.StatusCode) &&
         text("severity", q.Severity) && integer("source_id", q.SourceID) &&
         text("source_type", q.SourceType) && text("from", q.From) && text("to", q.To) &&
         text("time_from", q.TimeFrom) && text("time_to", q.TimeTo) &&
         integer("limit", q.Limit) && integer("offset", q.Offset));
  // Applied whether or not the chain stopped: limit=0 or limit=-3 becomes 50, and a stop before
  // limit leaves Limit as it was, which becomes 50 if below 1.
  if (q.Limit < 1) q.Limit = 50;
  return q;
}

void LogsHandler::ListSources(http::Request& req, http::Response& res) {
  try {
    // The response is built inside the try, so a throw while building the JSON also answers 500.
    res.Json(200, SourcesJson(engine_.store().ListSources(req.DeadlineAfter(kShort))));
  } catch (const std::exception&) {
    res.Error(500, "failed to load log sources");
  }
}

void LogsHandler::CreateSource(http::Request& req, http::Response& res) {
  http::BodyDecoder body(req.Body());
  std::string name = body.RequiredString("name");
  std::string path = body.RequiredString("path");
  if (!body.ok()) return res.Error(400, "name and path are required");
  try {
    auto s = engine_.store().CreateSource(req.DeadlineAfter(kShort), name, path);
    res.Json(201, models::ToJson(s));
  } catch (const std::exception& e) {
    // The exception's text is answered as 400, so store refusals read as bad input.
    res.Error(400, e.what());
  }
}

void LogsHandler::UpdateSource(http::Request& req, http::Response& res) {
  auto id = PathID(req);
  if (!id) return res.Error(400, "invalid source id");
  http::BodyDecoder body(req.Body());
  auto enabled = body.Bool("enabled");
  // enabled has no default: a body without it is refused.
  if (!body.ok() || !enabled) return res.Error(400, "enabled field is required");
  try {
    engine_.store().UpdateSource(req.DeadlineAfter(kShort), *id, *enabled);
  } catch (const std::exception&) {
    return res.Error(500, "failed to update source");
  }
  res.Message(200, "source updated");
}

void LogsHandler::DeleteSource(http::Request& req, http::Response& res) {
  auto id = PathID(req);
  if (!id) return res.Error(400, "invalid source id");
  try {
    engine_.store().DeleteSource(req.DeadlineAfter(kShort), *id);
  } catch (const std::exception& e) {
    // As in CreateSource, a failure answers 400 with the exception's text.
    return res.Error(400, e.what());
  }
  res.Message(200, "source deleted");
}

void LogsHandler::Discover(http::Request& req, http::Response& res) {
  // One 10 second deadline covers both the discovery and the recount below.
  auto d = req.DeadlineAfter(10000ms);
  try {
    engine_.store().DiscoverAndRegister(d);
  } catch (const std::exception&) {
    return res.Error(500, "discovery failed");
  }
  int64_t n = 0;
  try {
    n = static_cast<int64_t>(engine_.store().ListSources(d).size());
  } catch (const std::exception&) {
    // A failed recount still answers 200, reporting 0 sources after a discovery that succeeded.
    n = 0;
  }
  models::Json j = models::Json::object();
  j["message"] = "discovery complete";
  j["sources"] = n;
  res.Json(200, j);
}

void LogsHandler::SearchLogs(http::Request& req, http::Response& res) {
  models::LogSearchQuery q = BindLogSearchQuery(req);
  try {
    // kSearchMaxLimit goes in alongside the bound query, whose Limit is at least 1 by now.
    auto out = engine_.store().SearchAdvanced(req.DeadlineAfter(15000ms), q, logs::kSearchMaxLimit);
    res.Json(200, models::ToJson(out));
  } catch (const logs::InvalidRegex& e) {
    res.Error(400, e.what());
  } catch (const std::exception&) {
    res.Error(500, "failed to search logs");
  }
}

void LogsHandler::GetAnalytics(http::Request& req, http::Response& res) {
  std::string from = req.Query("from").value_or("");
  std::string to = req.Query("to").value_or("");
  try {
    auto a = engine_.store().GetAnalytics(req.DeadlineAfter(30000ms), from, to);
    res.Json(200, models::ToJson(a));
  } catch (const std::exception&) {
    res.Error(500, "failed to load analytics");
  }
}

void LogsHandler::ExportLogs(http::Request& req, http::Response& res) {
  models::LogSearchQuery q = BindLogSearchQuery(req);
  // The query string's paging is overridden: export always starts at offset 0 and asks for the
  // export limit.
  q.Limit = logs::kExportMaxLimit;
  q.Offset = 0;
  // Any format other than "csv" yields JSON, a misspelled one included.
  std::string format = req.Query("format").value_or("json");
  models::LogListResponse out;
  try {
    out = engine_.store().SearchAdvanced(req.DeadlineAfter(60000ms), q, logs::kExportMaxLimit);
  } catch (const logs::InvalidRegex& e) {
    return res.Error(400, e.what());
  } catch (const std::exception&) {
    return res.Error(500, "failed to export logs");
  }
  if (format == "csv") {
    std::string csv;
    try {
      csv = logs::ExportLogsCSV(out.Logs);
    } catch (const std::exception&) {
      return res.Error(500, "failed to export logs");
    }
    // Content-Disposition makes a browser save the body as a file under this name.
    res.SetHeader("Content-Disposition", "attachment; filename=logs-export.csv");
    return res.Text(200, "text/csv", std::move(csv));
  }
  models::Json arr = models::Json::array();
  for (const auto& e : out.Logs) arr.push_back(models::ToJson(e));
  res.SetHeader("Content-Disposition", "attachment; filename=logs-export.json");
  // Indented by 2 spaces; error_handler_t::replace puts U+FFFD in place of invalid UTF-8 in log
  // text instead of throwing during the dump.
  res.Text(200, "application/json", arr.dump(2, ' ', false, models::Json::error_handler_t::replace));
}

void LogsHandler::ListSavedSearches(http::Request& req, http::Response& res) {
  try {
    auto list = engine_.store().ListSavedSearches(req.DeadlineAfter(kShort));
    models::Json arr = models::Json::array();
    for (const auto& s : list) arr.push_back(models::ToJson(s));
    res.Json(200, arr);
  } catch (const std::exception&) {
    res.Error(500, "failed to load saved searches");
  }
}

void LogsHandler::CreateSavedSearch(http::Request& req, http::Response& res) {
  http::BodyDecoder body(req.Body());
  std::string name = body.RequiredString("name");
  std::string query = body.RequiredString("query");
  if (!body.ok()) return res.Error(400, "name and query are required");
  try {
    auto s = engine_.store().CreateSavedSearch(req.DeadlineAfter(kShort), name, query);
    res.Json(201, models::ToJson(s));
  } catch (const std::exception&) {
    res.Error(500, "failed to save search");
  }
}

void LogsHandler::DeleteSavedSearch(http::Request& req, http::Response& res) {
  auto id = PathID(req);
  if (!id) return res.Error(400, "invalid search id");
  try {
    engine_.store().DeleteSavedSearch(req.DeadlineAfter(kShort), *id);
  } catch (const std::exception&) {
    return res.Error(500, "failed to delete search");
  }
  res.Message(200, "search deleted");
}

void LogsHandler::GetRetention(http::Request& req, http::Response& res) {
  // Left unset only on the path that returns from the catch.
  int64_t days;
  try {
    days = engine_.store().GetRetentionDays(req.DeadlineAfter(kShort));
  } catch (const std::exception&) {
    return res.Error(500, "failed to get retention");
  }
  models::Json j = models::Json::object();
  j["retention_days"] = days;
  res.Json(200, j);
}

void LogsHandler::SetRetention(http::Request& req, http::Response& res) {
  http::BodyDecoder body(req.Body());
  auto days = body.Int("retention_days");
  // A missing, non-integer or below-1 value is refused, so retention_days 0 answers 400.
  if (!body.ok() || !days || *days < 1)
    return res.Error(400, "retention_days must be at least 1");
  try {
    engine_.store().SetRetentionDays(req.DeadlineAfter(kShort), *days);
  } catch (const std::exception&) {
    return res.Error(500, "failed to set retention");
  }
  res.Message(200, "retention updated");
}

void LogsHandler::WebSocket(http::Request& req, http::Response& res) {
  std::string token = req.Query("token").value_or("");
  if (token.empty()) return res.Error(401, "missing token");
  try {
    // The parsed claims are not kept; only whether ParseToken throws decides access.
    auth::ParseToken(token, jwtSecret_);
  } catch (const std::exception&) {
    return res.Error(401, "invalid token");
  }
  // A missing or non-numeric source_id becomes 0.
  int64_t filter = ParseInt(req.Query("source_id").value_or("")).value_or(0);
  // The response is handed to the hub's streams with a tag built from that filter.
  http::AcceptStream(res, engine_.hub().streams(), logs::Hub::Tag(filter));
}

}  // namespace handlers
