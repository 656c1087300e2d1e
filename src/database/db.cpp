/*
 * Brings the database up at start: Connect makes the data directory, builds a Pool on
 * DataDir/torvane.db, pings it, then runs Migrate and Seed on a DB that owns the pool. Migrate
 * applies the schema and seeds default alert rules, notification channels, firewall and log
 * settings; Seed creates the first admin account only when no user exists. Seeding uses INSERT OR
 * IGNORE or an empty-table check, so repeated starts add no duplicates and keep values users have
 * changed. Migrate must run before Seed, which reads the users table. Every failure reaches the
 * caller as ConnectError.
 */
#include "database/db.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "config/version.hpp"
#include "database/settings_store.hpp"
#include "util/password.hpp"

namespace database {

// Each statement is IF NOT EXISTS, so the batch can run at every start; a column added to a table
// here does not reach a database that already has that table.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    must_change_password INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS metrics_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    recorded_at DATETIME NOT NULL,
    cpu_percent REAL NOT NULL,
    memory_used INTEGER NOT NULL,
    memory_total INTEGER NOT NULL,
    swap_used INTEGER NOT NULL,
    swap_total INTEGER NOT NULL,
    disk_used INTEGER NOT NULL,
    disk_total INTEGER NOT NULL,
    disk_read_bytes INTEGER NOT NULL,
    disk_write_bytes INTEGER NOT NULL,
    disk_read_rate REAL NOT NULL,
    disk_write_rate REAL NOT NULL,
    network_rx_bytes INTEGER NOT NULL,
    network_tx_bytes INTEGER NOT NULL,
    network_rx_rate REAL NOT NULL,
    network_tx_rate REAL NOT NULL,
    load_1 REAL NOT NULL,
    load_5 REAL NOT NULL,
    load_15 REAL NOT NULL,
    temperature REAL,
    uptime_seconds INTEGER NOT NULL,
    processes_count INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_metrics_recorded_at ON metrics_snapshots(recorded_at);

CREATE TABLE IF NOT EXISTS alert_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    metric TEXT NOT NULL,
    threshold REAL NOT NULL,
    level TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(metric, level)
);

CREATE TABLE IF NOT EXISTS alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id INTEGER NOT NULL,
    metric TEXT NOT NULL,
    level TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    title TEXT NOT NULL,
    message TEXT NOT NULL,
    value REAL NOT NULL,
    threshold REAL NOT NULL,
    comment TEXT,
    acknowledged_by TEXT,
    acknowledged_at DATETIME,
    resolved_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (rule_id) REFERENCES alert_rules(id)
);

CREATE INDEX IF NOT EXISTS idx_alerts_status ON alerts(status);
CREATE INDEX IF NOT EXISTS idx_alerts_created_at ON alerts(created_at);

CREATE TABLE IF NOT EXISTS notification_channels (
    type TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 0,
    config TEXT NOT NULL DEFAULT '{}',
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS log_sources (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    path TEXT UNIQUE,
    enabled INTEGER NOT NULL DEFAULT 1,
    auto_discovered INTEGER NOT NULL DEFAULT 0,
    file_position INTEGER NOT NULL DEFAULT 0,
    last_read_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_id INTEGER NOT NULL,
    timestamp DATETIME NOT NULL,
    severity TEXT NOT NULL DEFAULT 'info',
    hostname TEXT,
    service TEXT,
    message TEXT NOT NULL,
    raw TEXT NOT NULL,
    parsed_ip TEXT,
    parsed_user TEXT,
    parsed_status INTEGER,
    FOREIGN KEY (source_id) REFERENCES log_sources(id)
);

CREATE INDEX IF NOT EXISTS idx_logs_timestamp ON logs(timestamp);
CREATE INDEX IF NOT EXISTS idx_logs_source_id ON logs(source_id);
CREATE INDEX IF NOT EXISTS idx_logs_severity ON logs(severity);
CREATE INDEX IF NOT EXISTS idx_logs_parsed_ip ON logs(parsed_ip);
CREATE INDEX IF NOT EXISTS idx_logs_parsed_user ON logs(parsed_user);
-- Counts and breakdowns by severity over a time range, and per-source counts
-- over a time range, read these alone instead of the table.
CREATE INDEX IF NOT EXISTS idx_logs_severity_timestamp ON logs(severity, timestamp);
CREATE INDEX IF NOT EXISTS idx_logs_source_timestamp ON logs(source_id, timestamp);

CREATE TABLE IF NOT EXISTS saved_searches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    query_json TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS firewall_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    port INTEGER NOT NULL,
    protocol TEXT NOT NULL DEFAULT 'tcp',
    direction TEXT NOT NULL,
    action TEXT NOT NULL,
    comment TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS firewall_blocked_ips (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ip TEXT NOT NULL UNIQUE,
    reason TEXT,
    blocked_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS firewall_suspicious (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ip TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 0,
    protocol TEXT NOT NULL DEFAULT 'tcp',
    direction TEXT NOT NULL DEFAULT 'inbound',
    event_count INTEGER NOT NULL DEFAULT 1,
    reason TEXT NOT NULL,
    first_seen DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_seen DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(ip, port, protocol, direction)
);
)SQL";

namespace {

// Zero also when the query yields no row.
int64_t Count(Connection& c, std::string_view sql) {
  auto st = c.Prepare(sql);
  if (!st.Step()) return 0;
  return st.Int64(0);
}

void SeedNotificationChannels(Connection& c) {
  for (const char* type : {"email", "telegram", "discord"})
    c.Exec("INSERT OR IGNORE INTO notification_channels (type, enabled, config) VALUES (?, 0, '{}')",
           type);
}

void SeedAlerts(Connection& c) {
  struct Rule {
    const char* metric;
    double threshold;
    const char* level;
  };
  static const Rule kRules[] = {
      {"cpu", 60, "info"},           {"cpu", 80, "warning"},          {"cpu", 95, "critical"},
      {"ram", 70, "info"},           {"ram", 85, "warning"},          {"ram", 95, "critical"},
      {"disk", 70, "info"},          {"disk", 80, "warning"},         {"disk", 90, "critical"},
      {"load", 2, "info"},           {"load", 4, "warning"},          {"load", 8, "critical"},
      {"disk_io", 26214400, "warning"}, {"disk_io", 52428800, "critical"},
      {"network", 10485760, "warning"}, {"network", 52428800, "critical"},
  };
  // Defaults go in only when the table is empty: rules a user deleted stay deleted, but deleting
  // all of them brings the full set back at the next start. OR IGNORE also skips pairs already
  // present under UNIQUE(metric, level).
  if (Count(c, "SELECT COUNT(*) FROM alert_rules") == 0) {
    for (const Rule& r : kRules)
      c.Exec("INSERT OR IGNORE INTO alert_rules (metric, threshold, level) VALUES (?, ?, ?)",
             r.metric, r.threshold, r.level);
  }
  // Runs at every start, independent of the rule check, so a missing channel type is always
  // restored.
  SeedNotificationChannels(c);
}

void SeedFirewall(Connection& c) {
  static const std::pair<std::string_view, const char*> kSettings[] = {
      {settings::kFirewallEnabled, "false"},
      {settings::kFirewallDefaultInbound, "allow"},
      {settings::kFirewallDefaultOutbound, "allow"}};
  for (const auto& [key, value] : kSettings)
    c.Exec("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)", key, value);
  // firewall_rules has no unique column besides id, so this empty check is the only guard against
  // inserting SSH, HTTP and HTTPS again on each start.
  if (Count(c, "SELECT COUNT(*) FROM firewall_rules") == 0) {
    struct Rule {
      int port;
      const char* comment;
    };
    for (const Rule& r : {Rule{22, "SSH"}, Rule{80, "HTTP"}, Rule{443, "HTTPS"}})
      c.Exec(
          "INSERT INTO firewall_rules (port, protocol, direction, action, comment, enabled) "
          "VALUES (?, 'tcp', 'inbound', 'allow', ?, 1)",
          r.port, r.comment);
  }
}

void SeedLogSettings(Connection& c) {
  // Defaults of 7 days retention and live monitoring on, inserted only when the keys are absent.
  c.Exec("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)", settings::kLogRetentionDays,
         "7");
  c.Exec("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)",
         settings::kLiveMonitoringEnabled, "true");
}

std::string LowerFirst(std::string s) {
  // System error texts read as lower-case phrases inside wrapped messages.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::unique_ptr<DB> DB::Connect(const std::string& dataDir) {
  std::error_code ec;
  // An existing directory is not an error here.
  std::filesystem::create_directories(dataDir, ec);
  if (ec) {
    throw ConnectError("create data dir: mkdir " + dataDir + ": " + LowerFirst(ec.message()));
  }
  // Catches a path that already exists as a regular file.
  if (!std::filesystem::is_directory(dataDir, ec)) {
    throw ConnectError("create data dir: mkdir " + dataDir + ": not a directory");
  }
  // Adds owner read, write and search without removing any existing bits; the result in ec is not
  // checked.
  std::filesystem::permissions(dataDir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::string path = (std::filesystem::path(dataDir) / "torvane.db").string();
  // Constructing the pool also creates the file owner-only when it does not exist yet.
  auto pool = std::make_shared<Pool>(path);
  try {
    // The lease goes back to the pool at the end of this block, before the DB takes the pool.
    auto lease = pool->Acquire();
    lease->Exec("SELECT 1");
  } catch (const std::exception& e) {
    throw ConnectError(std::string("ping sqlite: ") + e.what());
  }
  auto db = std::make_unique<DB>(pool);
  try {
    db->Migrate();
    db->Seed();
  } catch (const std::exception& e) {
    // Closes the pool before wrapping, so a failed start leaves no idle connections open;
    // migration and seed errors keep their own text without a prefix.
    db->Close();
    throw ConnectError(e.what());
  }
  return db;
}

void DB::Migrate() {
  // One lease for the schema and the seeds, so each seed runs after the tables it writes exist.
  auto c = SQL->Acquire();
  c->ExecScript(kSchema);
  SeedAlerts(*c);
  SeedFirewall(*c);
  SeedLogSettings(*c);
}

void DB::Seed() {
  auto c = SQL->Acquire();
  // Any existing user skips everything below, including the app settings.
  if (Count(*c, "SELECT COUNT(*) FROM users") != 0) return;
  const char* pw = std::getenv("ADMIN_PASSWORD");
  // ADMIN_PASSWORD is required only on this first start; an empty value counts as unset.
  if (!pw || !*pw) {
    throw ConnectError("ADMIN_PASSWORD environment variable must be set for the first start");
  }
  std::string hash = util::HashPassword(pw, 10);
  // The account is created with must_change_password set to 1.
  c->Exec("INSERT INTO users (username, password_hash, must_change_password) VALUES (?, ?, 1)",
          "admin", hash);
  c->Exec("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)", settings::kAppName,
          "Torvane Monitor");
  // OR IGNORE means app_version keeps the version current when the account was first created, even
  // after later upgrades.
  c->Exec("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)", settings::kAppVersion,
          std::string(config::kVersion));
  c->Exec("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)", settings::kTheme, "dark");
}

void DB::Close() {
  // Safe to call when the pool is null.
  if (SQL) SQL->Close();
}

}  // namespace database
