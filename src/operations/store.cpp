/*
 * Answers the operations views from the database: the overview, the timeline, the correlation, the
 * global search and the three reports. Each Store method first fills what needs no database, then
 * leases one connection through TryAcquire and runs its queries on it; without a lease it returns
 * the partly filled record. Queries go through EachRow and its helpers CountOf, CountsOf, AlertsOf
 * and LogsOf, which swallow errors, so a failing query leaves its field at the default instead of
 * failing the view. Time bounds and limits are bound as parameters.
 */
#include "operations/store.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "alerts/store.hpp"
#include "database/time_codec.hpp"
#include "metrics/store.hpp"
#include "operations/health.hpp"
#include "operations/reports.hpp"
#include "util/duration.hpp"
#include "util/text.hpp"

namespace operations {

namespace {

using namespace std::chrono;

// Every alert query selects exactly this list so that its rows can be read by ReadAlert.
constexpr const char* kAlertColumns =
    "id, rule_id, metric, level, status, title, message, value, threshold, comment, "
    "acknowledged_by, acknowledged_at, resolved_at, created_at";

// ReadLog reads these twelve columns by position, 0 to 11, so their order must stay in step with
// it. The inner join drops log lines whose source row is missing.
constexpr const char* kLogSelect =
    "SELECT l.id, l.source_id, s.name, l.timestamp, l.severity, l.hostname, l.service, "
    "l.message, l.raw, l.parsed_ip, l.parsed_user, l.parsed_status "
    "FROM logs l JOIN log_sources s ON s.id = l.source_id";

// A connection for one view; none when the pool is closed or the deadline
// has passed, and the view then answers what it has (nothing).
std::optional<database::Lease> TryAcquire(database::Pool& pool, const util::Deadline& d) {
  try {
    return pool.Acquire(d);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs the query and hands every row to `row`. A row whose reading throws
// is skipped; a failing query ends with the rows read so far.
template <typename RowFn, typename... Args>
void EachRow(database::Connection& c, std::string_view sql, RowFn&& row, const Args&... args) {
  try {
    auto st = c.Prepare(sql);
    st.Bind(args...);
    while (st.Step()) {
      try {
        row(st);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

// The one number of a COUNT query; 0 when it fails.
template <typename... Args>
int64_t CountOf(database::Connection& c, std::string_view sql, const Args&... args) {
  // If the query yields several rows, the last one wins; no row or a failure leaves 0.
  int64_t n = 0;
  EachRow(c, sql, [&](database::Statement& st) { n = st.Int64(0); }, args...);
  return n;
}

// label, count rows into a map.
template <typename... Args>
models::CountMap CountsOf(database::Connection& c, std::string_view sql, const Args&... args) {
  models::CountMap m;
  // A label that repeats keeps its last count.
  EachRow(c, sql, [&](database::Statement& st) { m[st.Text(0)] = st.Int64(1); }, args...);
  return m;
}

models::Alert ReadAlert(const database::Statement& st) { return alerts::ReadAlertRow(st); }

models::LogEntry ReadLog(const database::Statement& st) {
  models::LogEntry e;
  e.ID = st.Int64(0);
  e.SourceID = st.Int64(1);
  e.SourceName = st.Text(2);
  e.Timestamp = st.Time(3);
  e.Severity = st.Text(4);
  // A NULL hostname or service becomes empty text, while the three parsed fields keep NULL as an
  // empty optional.
  e.Hostname = st.OptText(5).value_or("");
  e.Service = st.OptText(6).value_or("");
  e.Message = st.Text(7);
  e.Raw = st.Text(8);
  e.ParsedIP = st.OptText(9);
  e.ParsedUser = st.OptText(10);
  e.ParsedStatus = st.OptInt64(11);
  return e;
}

template <typename... Args>
std::vector<models::Alert> AlertsOf(database::Connection& c, std::string_view sql,
                                    const Args&... args) {
  std::vector<models::Alert> out;
  EachRow(c, sql, [&](database::Statement& st) { out.push_back(ReadAlert(st)); }, args...);
  return out;
}

template <typename... Args>
std::vector<models::LogEntry> LogsOf(database::Connection& c, std::string_view sql,
                                     const Args&... args) {
  std::vector<models::LogEntry> out;
  // Unlike AlertsOf, this reads through scanLogs, which skips unreadable rows. A failing Prepare
  // or Bind gives an empty list.
  try {
    auto st = c.Prepare(sql);
    st.Bind(args...);
    out = scanLogs(st);
  } catch (const std::exception&) {
  }
  return out;
}

// Merges alerts with warning-or-worse log lines, newest first. Each table is limited to `limit` on
// its own, and the merged list is then cut back to it: with a limit of 15, up to 30 rows are read
// and the 15 newest are kept. A non-positive limit means 50. since and until are compared as text
// with the stored columns, and an empty value leaves that side unbounded.
std::vector<models::TimelineEvent> Timeline(database::Connection& c, std::string_view since,
                                            std::string_view until, int64_t limit) {
  if (limit <= 0) limit = 50;
  std::vector<models::TimelineEvent> events;

  std::string alertSQL = "SELECT id, level, title, message, metric, created_at FROM alerts WHERE 1=1";
  std::string logSQL =
      "SELECT l.id, l.severity, l.message, s.name, l.timestamp FROM logs l JOIN log_sources s ON "
      "s.id = l.source_id WHERE l.severity IN ('critical', 'error', 'warning')";
  // The bounds are bound as the caller's text, never written into the SQL.
  std::vector<std::string_view> bounds;
  if (!since.empty()) {
    alertSQL += " AND created_at >= ?";
    logSQL += " AND l.timestamp >= ?";
    bounds.push_back(since);
  }
  if (!until.empty()) {
    alertSQL += " AND created_at <= ?";
    logSQL += " AND l.timestamp <= ?";
    bounds.push_back(until);
  }
  alertSQL += " ORDER BY created_at DESC LIMIT ?";
  logSQL += " ORDER BY l.timestamp DESC LIMIT ?";

  auto readAlert = [&](database::Statement& st) {
    models::TimelineEvent e;
    e.ID = "alert-" + std::to_string(st.Int64(0));
    e.Type = "alert";
    e.Severity = st.Text(1);
    e.Title = st.Text(2);
    e.Message = st.Text(3);
    e.Metric = st.OptText(4).value_or("");
    e.Timestamp = st.Time(5);
    events.push_back(std::move(e));
  };
  auto readLog = [&](database::Statement& st) {
    models::TimelineEvent e;
    e.ID = "log-" + std::to_string(st.Int64(0));
    e.Type = "log";
    e.Severity = st.Text(1);
    e.Message = st.Text(2);
    // A log line has no title of its own, so its title is the trimmed message passed through
    // util::CutBytes with 80. The full text stays in Message.
    e.Title = util::CutBytes(util::TrimSpace(e.Message), 80);
    e.Source = st.Text(3);
    e.Timestamp = st.Time(4);
    events.push_back(std::move(e));
  };
  auto run = [&](const std::string& sql, auto& read) {
    // Placeholders appear as since, then until, then LIMIT, so the bound values are passed in that
    // order. When only one bound is present, bounds[0] holds whichever of the two was given.
    switch (bounds.size()) {
      case 0: EachRow(c, sql, read, limit); break;
      case 1: EachRow(c, sql, read, bounds[0], limit); break;
      default: EachRow(c, sql, read, bounds[0], bounds[1], limit); break;
    }
  };
  run(alertSQL, readAlert);
  run(logSQL, readLog);

  sortTimeline(events);
  if (events.size() > static_cast<uint64_t>(limit)) events.resize(static_cast<size_t>(limit));
  return events;
}

// t moved by d, kept inside the range the clock can hold.
util::Time SaturatingAdd(const util::Time& t, nanoseconds d) {
  // An overflow of the nanosecond count clamps to its lowest or highest value, so even a huge
  // window around any time gives usable bounds. The offset of the input time is kept.
  int64_t base = t.utc.time_since_epoch().count();
  int64_t sum;
  if (__builtin_add_overflow(base, d.count(), &sum))
    sum = d.count() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return util::Time{util::SysNanos(nanoseconds(sum)), t.offset};
}

}  // namespace

// Reads the rows of a statement that is already bound. A row that fails to read is skipped, and a
// failing step ends the list with the rows read so far.
std::vector<models::LogEntry> scanLogs(database::Statement& st) {
  std::vector<models::LogEntry> out;
  try {
    while (st.Step()) {
      try {
        out.push_back(ReadLog(st));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}

// Sorts newest first. std::sort is not stable, so events with equal timestamps come out in no
// fixed order.
void sortTimeline(std::vector<models::TimelineEvent>& events) {
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a.Timestamp > b.Timestamp; });
}

models::OperationsOverview Store::GetOverview(const util::Deadline& d,
                                              const models::MetricsSnapshot* latest,
                                              bool monitoring) {
  models::OperationsOverview o;
  // The health summary and the monitoring flag need no database, so they are set before the lease
  // and are still returned when no lease is available.
  o.HealthSummary = BuildHealthSummary(latest);
  o.MonitoringActive = monitoring;
  // The counts bind this util::Time itself, while the timeline gets it as database::FormatTime
  // text because Timeline takes its bounds as strings.
  auto since = util::Time::NowUTC().Add(-hours(24));
  auto lease = TryAcquire(*db_, d);
  if (!lease) return o;
  auto& c = **lease;
  // Acknowledged alerts still count as active. The level splits cover only critical and warning,
  // so alerts of any other level appear in ActiveAlerts alone.
  o.ActiveAlerts =
      CountOf(c, "SELECT COUNT(*) FROM alerts WHERE status IN ('active', 'acknowledged')");
  o.CriticalAlerts = CountOf(c,
                             "SELECT COUNT(*) FROM alerts WHERE status IN ('active', "
                             "'acknowledged') AND level = 'critical'");
  o.WarningAlerts = CountOf(c,
                            "SELECT COUNT(*) FROM alerts WHERE status IN ('active', "
                            "'acknowledged') AND level = 'warning'");
  o.LogsLast24h = CountOf(c, "SELECT COUNT(*) FROM logs WHERE timestamp >= ?", since);
  // CriticalLogs24h counts error lines as well as critical ones.
  o.CriticalLogs24h = CountOf(
      c, "SELECT COUNT(*) FROM logs WHERE timestamp >= ? AND severity IN ('critical', 'error')",
      since);
  o.RecentEvents = Timeline(c, database::FormatTime(since), "", 15);
  return o;
}

// The bounds are passed on as given; an empty string drops that bound.
std::vector<models::TimelineEvent> Store::GetTimeline(const util::Deadline& d,
                                                      std::string_view since,
                                                      std::string_view until, int64_t limit) {
  auto lease = TryAcquire(*db_, d);
  if (!lease) return {};
  return Timeline(**lease, since, until, limit);
}

models::CorrelationResult Store::Correlate(const util::Deadline& d, const util::Time& at,
                                           nanoseconds window) {
  models::CorrelationResult r;
  r.Timestamp = at;
  r.Window = util::FormatDuration(window);
  // Half the window, truncated toward zero; the bounds are bound in UTC.
  nanoseconds half(window.count() / 2);
  // For example, a 10m window at 12:00 searches from 11:55 through 12:05, with both ends inclusive
  // in the queries below.
  util::Time from = SaturatingAdd(at, -half).InUTC();
  util::Time to = SaturatingAdd(at, half).InUTC();

  try {
    // Metrics come through metrics::Store rather than the lease. An exception leaves the list
    // empty, and then no spike can be found.
    r.Metrics = metrics::Store(db_).Between(d, from, to);
  } catch (const std::exception&) {
  }
  if (auto lease = TryAcquire(*db_, d)) {
    auto& c = **lease;
    // Logs are capped at 100 and alerts at 50, newest first within the window.
    r.Logs = LogsOf(c,
                    std::string(kLogSelect) +
                        " WHERE l.timestamp >= ? AND l.timestamp <= ? ORDER BY l.timestamp DESC "
                        "LIMIT 100",
                    from, to);
    r.Alerts = AlertsOf(c,
                        std::string("SELECT ") + kAlertColumns +
                            " FROM alerts WHERE created_at >= ? AND created_at <= ? ORDER BY "
                            "created_at DESC LIMIT 50",
                        from, to);
  }
  r.SpikeMetric = detectSpike(r.Metrics);
  return r;
}

models::GlobalSearchResult Store::GlobalSearch(const util::Deadline& d, std::string_view q,
                                               int64_t limit) {
  models::GlobalSearchResult r;
  // The limit applies to alerts and logs separately, so Total can reach twice the limit, which is
  // 40 for the default of 20. An empty q gives %% and matches every non-NULL text.
  if (limit < 1) limit = 20;
  // The search text is a bound LIKE pattern: its % and _ act as wildcards.
  std::string pattern = "%" + std::string(q) + "%";
  if (auto lease = TryAcquire(*db_, d)) {
    auto& c = **lease;
    r.Alerts = AlertsOf(c,
                        std::string("SELECT ") + kAlertColumns +
                            " FROM alerts WHERE title LIKE ? OR message LIKE ? ORDER BY "
                            "created_at DESC LIMIT ?",
                        pattern, pattern, limit);
    r.Logs = LogsOf(c,
                    std::string(kLogSelect) +
                        " WHERE l.message LIKE ? OR l.raw LIKE ? ORDER BY l.timestamp DESC LIMIT ?",
                    pattern, pattern, limit);
  }
  // Total is the sum of the returned rows, not of all matching rows.
  r.Total = static_cast<int64_t>(r.Alerts.size() + r.Logs.size());
  return r;
}

models::HealthReport Store::GenerateHealthReport(const util::Deadline& d, int64_t hrs,
                                                 const models::MetricsSnapshot* latest) {
  models::HealthReport r;
  r.GeneratedAt = util::Time::NowUTC();
  // The period is taken from GeneratedAt, so the printed time and the query start come from the
  // same moment.
  Period p = parsePeriod(hrs, r.GeneratedAt);
  r.Period = p.label;
  r.Summary = BuildHealthSummary(latest);
  if (auto lease = TryAcquire(*db_, d)) {
    auto& c = **lease;
    // ActiveAlerts ignores the period and counts every active or acknowledged alert; the other
    // three counts start at p.start.
    r.ActiveAlerts =
        CountOf(c, "SELECT COUNT(*) FROM alerts WHERE status IN ('active', 'acknowledged')");
    r.TotalAlerts = CountOf(c, "SELECT COUNT(*) FROM alerts WHERE created_at >= ?", p.start);
    r.LogCount = CountOf(c, "SELECT COUNT(*) FROM logs WHERE timestamp >= ?", p.start);
    r.ErrorLogs = CountOf(
        c, "SELECT COUNT(*) FROM logs WHERE timestamp >= ? AND severity IN ('error', 'critical')",
        p.start);
  }
  return r;
}

models::AlertReport Store::GenerateAlertReport(const util::Deadline& d, int64_t hrs) {
  models::AlertReport r;
  r.GeneratedAt = util::Time::NowUTC();
  Period p = parsePeriod(hrs, r.GeneratedAt);
  r.Period = p.label;
  if (auto lease = TryAcquire(*db_, d)) {
    auto& c = **lease;
    // Total counts the whole period while the list stops at 500, so Total can be larger than the
    // number of listed alerts.
    r.Total = CountOf(c, "SELECT COUNT(*) FROM alerts WHERE created_at >= ?", p.start);
    r.ByLevel = CountsOf(
        c, "SELECT level, COUNT(*) FROM alerts WHERE created_at >= ? GROUP BY level", p.start);
    r.ByStatus = CountsOf(
        c, "SELECT status, COUNT(*) FROM alerts WHERE created_at >= ? GROUP BY status", p.start);
    r.Alerts = AlertsOf(c,
                        std::string("SELECT ") + kAlertColumns +
                            " FROM alerts WHERE created_at >= ? ORDER BY created_at DESC LIMIT 500",
                        p.start);
  }
  return r;
}

// Lines per source name since a moment. Counting per source first reads the
// (source, time) index alone; the names, their merging and the ranking are
// then those of counting line by line.
const char* const kTopSourcesSQL =
    "SELECT s.name, SUM(x.n) FROM (SELECT source_id, COUNT(*) AS n FROM logs WHERE timestamp >= ? "
    "GROUP BY source_id) x JOIN log_sources s ON s.id = x.source_id GROUP BY s.name ORDER BY "
    "SUM(x.n) DESC LIMIT 10";

models::LogActivityReport Store::GenerateLogReport(const util::Deadline& d, int64_t hrs) {
  models::LogActivityReport r;
  r.GeneratedAt = util::Time::NowUTC();
  Period p = parsePeriod(hrs, r.GeneratedAt);
  r.Period = p.label;
  if (auto lease = TryAcquire(*db_, d)) {
    auto& c = **lease;
    r.TotalLogs = CountOf(c, "SELECT COUNT(*) FROM logs WHERE timestamp >= ?", p.start);
    r.BySeverity = CountsOf(
        c, "SELECT severity, COUNT(*) FROM logs WHERE timestamp >= ? GROUP BY severity", p.start);
    // Returns up to ten source names, the largest count first.
    EachRow(
        c,
        kTopSourcesSQL,
        [&](database::Statement& st) { r.TopSources.push_back({st.Text(0), st.Int64(1)}); },
        p.start);
    EachRow(
        c,
        "SELECT message, COUNT(*) FROM logs WHERE timestamp >= ? AND severity IN ('error', "
        "'critical') GROUP BY message ORDER BY COUNT(*) DESC LIMIT 10",
        [&](database::Statement& st) {
          // Messages are grouped in full and only then cut by util::CutBytes, so two rows can show
          // the same label when their messages differ only past the 100 limit.
          r.TopErrors.push_back({util::CutBytes(st.Text(0), 100), st.Int64(1)});
        },
        p.start);
  }
  return r;
}

}  // namespace operations
