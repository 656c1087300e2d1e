/*
 * Implements Store with one pooled database connection for each call. Each method acquires a
 * connection for its deadline, runs one or two statements and turns rows into models with the Read
 * helpers, which read columns by position in the order of the column macros. The settings go
 * through the settings store instead of the pool, so its change notification fires. List reads
 * rethrow any failure while reading rows as database::RowError, and lookups by id throw
 * NoRowError. Each column macro is undefined after its last use so it does not leak into later
 * code.
 */
#include "firewall/store.hpp"

namespace firewall {

namespace settings = database::settings;

// ---- settings ----

bool Store::IsEnabled(const util::Deadline& d) {
  // Only the exact text "true" counts as on, so "TRUE" or "1" read as off.
  auto v = settings_.Get(d, settings::kFirewallEnabled);
  return v && *v == "true";
}

void Store::SetEnabled(const util::Deadline& d, bool enabled) {
  settings_.Set(d, settings::kFirewallEnabled, enabled ? "true" : "false");
}

DefaultPolicy Store::GetDefaultPolicy(const util::Deadline& d) {
  // Only database::Error is swallowed; any other exception still goes through.
  auto read = [&](std::string_view key) -> std::string {
    try {
      auto v = settings_.Get(d, key);
      if (v && !v->empty()) return *v;
    } catch (const database::Error&) {
    }
    return "allow";
  };
  DefaultPolicy p;
  p.Inbound = read(settings::kFirewallDefaultInbound);
  p.Outbound = read(settings::kFirewallDefaultOutbound);
  return p;
}

namespace {
// Case-sensitive: "Deny" or "" is stored as "allow".
std::string_view PolicyValue(std::string_view v) {
  return v == "allow" || v == "deny" ? v : std::string_view("allow");
}
}  // namespace

void Store::SetDefaultPolicy(const util::Deadline& d, std::string_view inbound,
                             std::string_view outbound) {
  // Two separate writes: when the second fails, the new inbound value stays stored.
  settings_.Set(d, settings::kFirewallDefaultInbound, PolicyValue(inbound));
  settings_.Set(d, settings::kFirewallDefaultOutbound, PolicyValue(outbound));
}

// ---- rules ----

namespace {

#define TORVANE_RULE_COLUMNS "id, port, protocol, direction, action, comment, enabled, created_at"

// The positions follow TORVANE_RULE_COLUMNS. A NULL comment becomes empty, and only an enabled
// value of exactly 1 reads as true.
models::FirewallRule ReadRule(const database::Statement& st) {
  models::FirewallRule r;
  r.ID = st.Int64(0);
  r.Port = st.Int64(1);
  r.Protocol = st.Text(2);
  r.Direction = st.Text(3);
  r.Action = st.Text(4);
  r.Comment = st.OptText(5).value_or("");
  r.Enabled = st.Int64(6) == 1;
  r.CreatedAt = st.Time(7);
  return r;
}

}  // namespace

static constexpr const char* kListRulesSQL =
    "SELECT " TORVANE_RULE_COLUMNS " FROM firewall_rules ORDER BY direction, port";

// Direction is sorted as text, and then port within each direction.
std::vector<models::FirewallRule> Store::ListRules(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kListRulesSQL);
  std::vector<models::FirewallRule> out;
  try {
    while (st.Step()) out.push_back(ReadRule(st));
  } catch (const database::Error& e) {
    // A database failure while reading rows keeps its code inside RowError. Any other exception
    // thrown while reading a row becomes a RowError with SQLITE_MISMATCH and that exception's
    // text.
    throw database::RowError(e);
  } catch (const std::exception& e) {
    throw database::RowError(database::Error(SQLITE_MISMATCH, e.what()));
  }
  return out;
}

static constexpr std::string_view kCreateRuleSQL =
    "INSERT INTO firewall_rules (port, protocol, direction, action, comment, enabled) "
    "VALUES (?, ?, ?, ?, ?, 1)";

// Only an empty protocol is replaced. Direction and action are stored as given, and the rule
// always starts enabled.
models::FirewallRule Store::CreateRule(const util::Deadline& d, int64_t port,
                                       std::string_view protocol, std::string_view direction,
                                       std::string_view action, std::string_view comment) {
  int64_t id;
  {
    auto c = pool_->Acquire(d);
    c->Exec(kCreateRuleSQL, port, protocol.empty() ? std::string_view("tcp") : protocol,
            direction, action, comment);
    // Read on the same connection as the insert, because the last insert id is kept for each
    // connection.
    id = c->LastInsertId();
  }
  // The connection's scope has already closed here, so GetRule acquires its own while this one is
  // no longer held.
  return GetRule(d, id);
}

static constexpr const char* kGetRuleSQL =
    "SELECT " TORVANE_RULE_COLUMNS " FROM firewall_rules WHERE id = ?";

#undef TORVANE_RULE_COLUMNS

models::FirewallRule Store::GetRule(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kGetRuleSQL);
  st.Bind(id);
  if (!st.Step()) throw NoRowError();
  return ReadRule(st);
}

static constexpr std::string_view kDeleteRuleSQL = "DELETE FROM firewall_rules WHERE id = ?";

void Store::DeleteRule(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  c->Exec(kDeleteRuleSQL, id);
}

static constexpr std::string_view kCountRulesSQL =
    "SELECT COUNT(*) FROM firewall_rules WHERE enabled = 1";

// Counts only enabled rules; with no result row the count is 0.
int64_t Store::CountRules(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kCountRulesSQL);
  return st.Step() ? st.Int64(0) : 0;
}

// ---- blocked addresses ----

namespace {

models::FirewallBlockedIP ReadBlocked(const database::Statement& st) {
  models::FirewallBlockedIP b;
  b.ID = st.Int64(0);
  b.IP = st.Text(1);
  b.Reason = st.OptText(2).value_or("");
  b.BlockedAt = st.Time(3);
  return b;
}

}  // namespace

static constexpr std::string_view kListBlockedSQL =
    "SELECT id, ip, reason, blocked_at FROM firewall_blocked_ips ORDER BY blocked_at DESC";

std::vector<models::FirewallBlockedIP> Store::ListBlockedIPs(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kListBlockedSQL);
  std::vector<models::FirewallBlockedIP> out;
  try {
    while (st.Step()) out.push_back(ReadBlocked(st));
  } catch (const database::Error& e) {
    throw database::RowError(e);
  } catch (const std::exception& e) {
    throw database::RowError(database::Error(SQLITE_MISMATCH, e.what()));
  }
  return out;
}

static constexpr std::string_view kBlockIPSQL =
    "INSERT OR IGNORE INTO firewall_blocked_ips (ip, reason) VALUES (?, ?)";
static constexpr std::string_view kGetBlockedSQL =
    "SELECT id, ip, reason, blocked_at FROM firewall_blocked_ips WHERE ip = ?";

// When the address is already stored, the insert is ignored and the select returns the existing
// row with its first reason and time. The select runs on the same connection right after the
// insert.
models::FirewallBlockedIP Store::BlockIP(const util::Deadline& d, std::string_view ip,
                                         std::string_view reason) {
  auto c = pool_->Acquire(d);
  c->Exec(kBlockIPSQL, ip, reason);
  auto st = c->Prepare(kGetBlockedSQL);
  st.Bind(ip);
  if (!st.Step()) throw NoRowError();
  return ReadBlocked(st);
}

static constexpr std::string_view kUnblockIPSQL = "DELETE FROM firewall_blocked_ips WHERE ip = ?";

void Store::UnblockIP(const util::Deadline& d, std::string_view ip) {
  auto c = pool_->Acquire(d);
  c->Exec(kUnblockIPSQL, ip);
}

static constexpr std::string_view kClearBlockedSQL = "DELETE FROM firewall_blocked_ips";

int64_t Store::ClearBlockedIPs(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  // The count comes from what Exec returns for the delete, which is the value ClearBlockedIPs
  // passes on.
  return c->Exec(kClearBlockedSQL);
}

static constexpr std::string_view kCountBlockedSQL = "SELECT COUNT(*) FROM firewall_blocked_ips";

int64_t Store::CountBlockedIPs(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kCountBlockedSQL);
  return st.Step() ? st.Int64(0) : 0;
}

// ---- suspicious traffic ----

static constexpr std::string_view kCountSuspiciousSQL = "SELECT COUNT(*) FROM firewall_suspicious";

int64_t Store::CountSuspicious(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kCountSuspiciousSQL);
  return st.Step() ? st.Int64(0) : 0;
}

static constexpr std::string_view kUpsertSuspiciousSQL =
    "INSERT INTO firewall_suspicious (ip, port, protocol, direction, event_count, reason, "
    "first_seen, last_seen) VALUES (?, ?, ?, ?, 1, ?, ?, ?) "
    "ON CONFLICT(ip, port, protocol, direction) DO UPDATE SET "
    "event_count = event_count + 1, reason = excluded.reason, last_seen = excluded.last_seen";

// Both time values are the same UTC instant. On a conflict the update leaves first_seen alone, so
// a second hit gives event_count 2 with the first first_seen and the new last_seen.
void Store::UpsertSuspicious(const util::Deadline& d, std::string_view ip, int64_t port,
                             std::string_view protocol, std::string_view direction,
                             std::string_view reason, const util::Time& now) {
  auto c = pool_->Acquire(d);
  util::Time t = now.InUTC();
  c->Exec(kUpsertSuspiciousSQL, ip, port, protocol, direction, reason, t, t);
}

namespace {

#define TORVANE_SUSPICIOUS_COLUMNS \
  "id, ip, port, protocol, direction, event_count, reason, first_seen, last_seen"

models::SuspiciousTraffic ReadSuspicious(const database::Statement& st) {
  models::SuspiciousTraffic s;
  s.ID = st.Int64(0);
  s.IP = st.Text(1);
  s.Port = st.Int64(2);
  s.Protocol = st.Text(3);
  s.Direction = st.Text(4);
  s.EventCount = st.Int64(5);
  s.Reason = st.Text(6);
  s.FirstSeen = st.Time(7);
  s.LastSeen = st.Time(8);
  return s;
}

}  // namespace

static constexpr const char* kListSuspiciousSQL =
    "SELECT " TORVANE_SUSPICIOUS_COLUMNS
    " FROM firewall_suspicious ORDER BY last_seen DESC LIMIT ?";

std::vector<models::SuspiciousTraffic> Store::ListSuspicious(const util::Deadline& d,
                                                             int64_t limit) {
  // For example, a limit of 0 or -3 becomes 50.
  if (limit < 1) limit = 50;
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kListSuspiciousSQL);
  st.Bind(limit);
  std::vector<models::SuspiciousTraffic> out;
  try {
    while (st.Step()) out.push_back(ReadSuspicious(st));
  } catch (const database::Error& e) {
    throw database::RowError(e);
  } catch (const std::exception& e) {
    throw database::RowError(database::Error(SQLITE_MISMATCH, e.what()));
  }
  return out;
}

static constexpr const char* kGetSuspiciousSQL =
    "SELECT " TORVANE_SUSPICIOUS_COLUMNS " FROM firewall_suspicious WHERE id = ?";

#undef TORVANE_SUSPICIOUS_COLUMNS

models::SuspiciousTraffic Store::GetSuspicious(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kGetSuspiciousSQL);
  st.Bind(id);
  if (!st.Step()) throw NoRowError();
  return ReadSuspicious(st);
}

static constexpr std::string_view kDeleteSuspiciousSQL =
    "DELETE FROM firewall_suspicious WHERE id = ?";

void Store::DeleteSuspicious(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  c->Exec(kDeleteSuspiciousSQL, id);
}

// ---- stored log lines ----

static constexpr std::string_view kAuthFailureCountsSQL =
    "SELECT parsed_ip, COUNT(*) AS cnt FROM logs WHERE timestamp >= ? AND "
    "(message LIKE '%Failed password%' OR message LIKE '%Invalid user%' OR "
    "message LIKE '%authentication failure%') AND parsed_ip IS NOT NULL AND parsed_ip != '' "
    "GROUP BY parsed_ip HAVING cnt >= 5";

// The HAVING clause drops addresses with fewer than 5 matching lines: 4 lines give no entry, 5
// lines give one. Empty or NULL parsed_ip values are left out by the query.
std::vector<AuthFailureCount> Store::AuthFailureCounts(const util::Deadline& d,
                                                       const util::Time& since) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kAuthFailureCountsSQL);
  st.Bind(since.InUTC());
  std::vector<AuthFailureCount> out;
  while (st.Step()) {
    // A value that is not text (a blob, say) names no address.
    if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT) continue;
    out.push_back({st.Text(0), st.Int64(1)});
  }
  return out;
}

static constexpr std::string_view kFailedAuthMessagesSQL =
    "SELECT message FROM logs WHERE timestamp >= ? AND "
    "(message LIKE '%Failed password%' OR message LIKE '%Invalid user%') LIMIT ?";

// Matches fewer phrases than AuthFailureCounts ("authentication failure" lines are not returned).
// There is no ORDER BY, so which lines fill the limit is not fixed.
std::vector<std::string> Store::FailedAuthMessages(const util::Deadline& d,
                                                   const util::Time& since, int64_t limit) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kFailedAuthMessagesSQL);
  st.Bind(since.InUTC(), limit);
  std::vector<std::string> out;
  while (st.Step()) out.push_back(st.Text(0));
  return out;
}

}  // namespace firewall
