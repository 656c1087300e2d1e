/*
 * Holds the SQL of the alert subsystem and maps rows into the alert models. Each Store method
 * takes a connection from the shared pool within the given deadline, runs its statements on it and
 * gives it back when it goes out of scope. Readers of the alerts table share ReadAlertRow and a
 * column-list macro whose order must match it; list readers either skip unreadable rows or turn
 * the error into RowError. Channel writes pass configs through the optional SecretBox under a
 * mutex, and channel listings mask secrets.
 */
#include "alerts/store.hpp"

#include <string>

namespace alerts {

// Reads by position, so the columns must come in the order TORVANE_ALERT_COLUMNS gives; the four
// Opt readers cover the columns an alert may lack until acknowledged or resolved.
models::Alert ReadAlertRow(const database::Statement& st) {
  models::Alert a;
  a.ID = st.Int64(0);
  a.RuleID = st.Int64(1);
  a.Metric = st.Text(2);
  a.Level = st.Text(3);
  a.Status = st.Text(4);
  a.Title = st.Text(5);
  a.Message = st.Text(6);
  a.Value = st.Double(7);
  a.Threshold = st.Double(8);
  a.Comment = st.OptText(9);
  a.AcknowledgedBy = st.OptText(10);
  a.AcknowledgedAt = st.OptTime(11);
  a.ResolvedAt = st.OptTime(12);
  a.CreatedAt = st.Time(13);
  return a;
}

namespace {

// The 14 alert columns in the order ReadAlertRow expects.
#define TORVANE_ALERT_COLUMNS                                                                  \
  "id, rule_id, metric, level, status, title, message, value, threshold, comment, "            \
  "acknowledged_by, acknowledged_at, resolved_at, created_at"

// Binds a value the variadic Bind cannot take: the list filters vary in
// number.
void bindText(database::Statement& st, int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the argument strings need not
  // outlive the bind.
  int rc = sqlite3_bind_text(st.raw(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw database::Error(rc, sqlite3_errstr(rc));
}

void bindInt(database::Statement& st, int i, int64_t v) {
  int rc = sqlite3_bind_int64(st.raw(), i, v);
  if (rc != SQLITE_OK) throw database::Error(rc, sqlite3_errstr(rc));
}

// Reads every row; a row whose values cannot be read (a time column with
// text no time form matches) is skipped, a failing cursor ends the call.
std::vector<models::Alert> scanAlerts(database::Statement& st) {
  std::vector<models::Alert> out;
  while (st.Step()) {
    try {
      // A database::Error from one row drops that row and the loop goes on; an error from Step
      // itself is not caught here and leaves the call.
      out.push_back(ReadAlertRow(st));
    } catch (const database::Error&) {
    }
  }
  return out;
}

}  // namespace

// ---- rules --------------------------------------------------------------------

static constexpr std::string_view kListRulesSQL =
    "SELECT id, metric, threshold, level, enabled, created_at FROM alert_rules ORDER BY metric, threshold";

std::vector<models::AlertRule> Store::ListRules(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kListRulesSQL);
  std::vector<models::AlertRule> out;
  try {
    while (st.Step()) {
      models::AlertRule r;
      r.ID = st.Int64(0);
      r.Metric = st.Text(1);
      r.Threshold = st.Double(2);
      r.Level = st.Text(3);
      r.Enabled = models::EnabledFromColumn(st.Int64(4));
      r.CreatedAt = st.Time(5);
      out.push_back(std::move(r));
    }
  } catch (const database::Error& e) {
    // Any unreadable row ends the whole listing as RowError instead of returning a partial rule
    // list.
    throw database::RowError(e);
  }
  return out;
}

static constexpr std::string_view kUpdateThresholdSQL = "UPDATE alert_rules SET threshold = ? WHERE id = ?";
static constexpr std::string_view kUpdateEnabledSQL = "UPDATE alert_rules SET enabled = ? WHERE id = ?";

void Store::UpdateRule(const util::Deadline& d, int64_t id, std::optional<double> threshold,
                       std::optional<bool> enabled) {
  // Nothing to change means no connection is taken from the pool.
  if (!threshold && !enabled) return;
  auto c = pool_->Acquire(d);
  // Two statements without a transaction: when the second throws, the new threshold stays written.
  if (threshold) c->Exec(kUpdateThresholdSQL, *threshold, id);
  if (enabled) c->Exec(kUpdateEnabledSQL, *enabled ? 1 : 0, id);
}

// ---- alerts for the engine ----------------------------------------------------

// Newest first, so the first row seen for a rule is the one it resolves.
static constexpr std::string_view kOpenAlertsSQL =
    "SELECT rule_id, id, title, message FROM alerts WHERE status IN ('active', 'acknowledged') ORDER BY id DESC";

std::vector<OpenAlert> Store::OpenAlerts(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kOpenAlertsSQL);
  std::vector<OpenAlert> out;
  while (st.Step()) {
    const int64_t rule = st.Int64(0);
    bool seen = false;
    // Linear search over the rules found so far; as rows come newest first, the first row of a
    // rule wins: rule 5 with ids 9 then 4 keeps only id 9.
    for (const auto& o : out) seen = seen || o.ruleID == rule;
    if (!seen) out.push_back({rule, st.Int64(1), st.Text(2), st.Text(3)});
  }
  return out;
}

static constexpr std::string_view kInsertAlertSQL =
    "INSERT INTO alerts (rule_id, metric, level, status, title, message, value, threshold) "
    "VALUES (?, ?, ?, 'active', ?, ?, ?, ?)";

int64_t Store::InsertAlert(const util::Deadline& d, const models::Alert& a) {
  auto c = pool_->Acquire(d);
  c->Exec(kInsertAlertSQL, a.RuleID, a.Metric, a.Level, a.Title, a.Message, a.Value, a.Threshold);
  // Read on the same connection c that ran the insert, so the id is this insert's.
  return c->LastInsertId();
}

static constexpr std::string_view kResolveSQL = "UPDATE alerts SET status = 'resolved', resolved_at = ? WHERE id = ?";

void Store::ResolveAlert(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  c->Exec(kResolveSQL, util::Time::NowUTC(), id);
}

// ---- alerts for the API -------------------------------------------------------

models::AlertListResponse Store::ListAlerts(const util::Deadline& d, std::string_view status,
                                            std::string_view level, std::string_view search, int64_t limit,
                                            int64_t offset) {
  // The clause is one of eight fixed texts; values only ever go to
  // parameters.
  std::string where;
  std::vector<std::string> args;
  auto add = [&](std::string_view cond) {
    where += where.empty() ? "WHERE " : " AND ";
    where += cond;
  };
  // Each non-empty filter adds one condition and its values in placeholder order; status "active"
  // with search "cpu" gives "WHERE status = ? AND (title LIKE ? ...)" and args active, %cpu%,
  // %cpu%, %cpu%.
  if (!status.empty()) {
    add("status = ?");
    args.emplace_back(status);
  }
  if (!level.empty()) {
    add("level = ?");
    args.emplace_back(level);
  }
  if (!search.empty()) {
    add("(title LIKE ? OR message LIKE ? OR metric LIKE ?)");
    std::string pattern = "%" + std::string(search) + "%";
    // The search pattern fills all three LIKE placeholders, one per column.
    args.insert(args.end(), 3, pattern);
  }
  // Only the limit is defaulted; the offset is bound as given.
  if (limit <= 0) limit = 50;

  auto c = pool_->Acquire(d);
  models::AlertListResponse out;
  {
    // The count uses the same clause and values but no LIMIT, so Total counts every match, not
    // just this page.
    auto st = c->Prepare("SELECT COUNT(*) FROM alerts " + where);
    for (size_t i = 0; i < args.size(); ++i) bindText(st, static_cast<int>(i + 1), args[i]);
    if (st.Step()) out.Total = st.Int64(0);
  }
  auto st = c->Prepare("SELECT " TORVANE_ALERT_COLUMNS " FROM alerts " + where +
                       " ORDER BY created_at DESC LIMIT ? OFFSET ?");
  int i = 1;
  for (const auto& a : args) bindText(st, i++, a);
  // Limit and offset follow the filter values: in the example above they are parameters 5 and 6.
  bindInt(st, i++, limit);
  bindInt(st, i++, offset);
  out.Alerts = scanAlerts(st);
  return out;
}

static constexpr std::string_view kListActiveSQL =
    "SELECT " TORVANE_ALERT_COLUMNS
    " FROM alerts WHERE status IN ('active', 'acknowledged') ORDER BY CASE level WHEN 'critical' THEN 1 "
    "WHEN 'warning' THEN 2 ELSE 3 END, created_at DESC";

// Ordered in SQL by the CASE rank, so levels other than critical and warning share the last rank.
std::vector<models::Alert> Store::ListActive(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kListActiveSQL);
  return scanAlerts(st);
}

static constexpr std::string_view kAcknowledgeSQL =
    "UPDATE alerts SET status = 'acknowledged', acknowledged_by = ?, acknowledged_at = ?, comment = ? "
    "WHERE id = ? AND status = 'active'";

void Store::Acknowledge(const util::Deadline& d, int64_t id, std::string_view user, std::string_view comment) {
  auto c = pool_->Acquire(d);
  // The status = 'active' condition makes a second acknowledge, or one on a resolved alert, change
  // no row and raise no error.
  c->Exec(kAcknowledgeSQL, user, util::Time::NowUTC(), comment, id);
}

static constexpr std::string_view kUpdateCommentSQL = "UPDATE alerts SET comment = ? WHERE id = ?";

void Store::UpdateComment(const util::Deadline& d, int64_t id, std::string_view comment) {
  auto c = pool_->Acquire(d);
  c->Exec(kUpdateCommentSQL, comment, id);
}

static constexpr std::string_view kClearAllSQL = "DELETE FROM alerts";

int64_t Store::ClearAll(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  // The count returned is what Exec reports for the DELETE.
  return c->Exec(kClearAllSQL);
}

#undef TORVANE_ALERT_COLUMNS

// ---- notification channels ----------------------------------------------------

namespace {

std::vector<models::NotificationChannel> readChannels(database::Statement& st) {
  std::vector<models::NotificationChannel> out;
  try {
    while (st.Step()) {
      models::NotificationChannel ch;
      ch.Type = st.Text(0);
      ch.Enabled = models::EnabledFromColumn(st.Int64(1));
      // Config is taken as stored text; sealing or masking happens in the callers.
      ch.Config = st.Text(2);
      ch.UpdatedAt = st.Time(3);
      out.push_back(std::move(ch));
    }
  } catch (const database::Error& e) {
    throw database::RowError(e);
  }
  return out;
}

}  // namespace

static constexpr std::string_view kLoadChannelsSQL =
    "SELECT type, enabled, config, updated_at FROM notification_channels";

std::vector<models::NotificationChannel> Store::LoadChannels(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kLoadChannelsSQL);
  return readChannels(st);
}

static constexpr std::string_view kListNotificationsSQL =
    "SELECT type, enabled, config, updated_at FROM notification_channels ORDER BY type";

std::vector<models::NotificationChannel> Store::ListNotifications(const util::Deadline& d) {
  std::vector<models::NotificationChannel> out;
  {
    // The scope gives the connection back to the pool before the configs are masked.
    auto c = pool_->Acquire(d);
    auto st = c->Prepare(kListNotificationsSQL);
    out = readChannels(st);
  }
  for (auto& ch : out) ch.Config = MaskConfig(ch.Config);
  return out;
}

static constexpr std::string_view kChannelConfigSQL = "SELECT config FROM notification_channels WHERE type = ?";
static constexpr std::string_view kUpsertChannelSQL =
    "INSERT INTO notification_channels (type, enabled, config, updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(type) DO UPDATE SET enabled = excluded.enabled, config = excluded.config, "
    "updated_at = excluded.updated_at";

void Store::UpdateNotification(const util::Deadline& d, std::string_view type, bool enabled,
                               std::string_view config) {
  // Held across the read of the stored config, the sealing and the upsert, so two updates of one
  // channel do not mix old and new secrets.
  std::lock_guard lk(channelWrite_);
  auto c = pool_->Acquire(d);
  // With no stored row, "{}" is used, so a masked secret for a new channel is left out of the
  // result.
  std::string stored = "{}";
  std::string toStore(config);
  // Without a SecretBox the stored config is not read and the given config is written unchanged.
  if (secrets_) {
    {
      auto st = c->Prepare(kChannelConfigSQL);
      st.Bind(type);
      if (st.Step()) stored = st.Text(0);
    }
    toStore = secrets_->SealConfig(config, stored);
  }
  c->Exec(kUpsertChannelSQL, type, enabled ? 1 : 0, toStore, util::Time::NowUTC());
}

}  // namespace alerts
