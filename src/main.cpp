// Torvane Monitor: wiring, routes, start-up and shutdown.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "alerts/engine.hpp"
#include "alerts/notifier.hpp"
#include "alerts/secrets.hpp"
#include "alerts/store.hpp"
#include "config/command_line.hpp"
#include "config/config.hpp"
#include "database/db.hpp"
#include "database/settings_store.hpp"
#include "database/user_store.hpp"
#include "firewall/manager.hpp"
#include "fleet/fleet.hpp"
#include "fleet/host_metrics.hpp"
#include "handlers/alerts_handler.hpp"
#include "handlers/firewall_handler.hpp"
#include "handlers/handler.hpp"
#include "handlers/logs_handler.hpp"
#include "handlers/metrics_handler.hpp"
#include "handlers/operations_handler.hpp"
#include "handlers/prometheus_handler.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/spa.hpp"
#include "logs/engine.hpp"
#include "logs/reader.hpp"
#include "metrics/engine.hpp"
#include "operations/store.hpp"
#include "util/log.hpp"
#include "web/assets.hpp"

namespace {

using http::Dispatch;

struct Handlers {
  handlers::Handler& accounts;
  handlers::MetricsHandler& metrics;
  handlers::OperationsHandler& operations;
  handlers::FirewallHandler& firewall;
  handlers::LogsHandler& logs;
  handlers::AlertsHandler& alerts;
  handlers::PrometheusHandler& prometheus;
};

void RegisterRoutes(http::Router& router, const config::Config& cfg, Handlers h) {
  auto& accounts = h.accounts;
  auto api = router.MakeGroup("/api");
  api.GET("/health", &handlers::Handler::Health, Dispatch::Inline);
  api.POST("/login", [&](auto& q, auto& r) { accounts.Login(q, r); }, Dispatch::Worker);

  auto protectedAPI = api.Sub("", {http::AuthMiddleware(cfg.JWTSecret)});
  protectedAPI.GET("/me", [&](auto& q, auto& r) { accounts.Me(q, r); }, Dispatch::Worker);
  protectedAPI.POST(
      "/change-password", [&](auto& q, auto& r) { accounts.ChangePassword(q, r); },
      Dispatch::Worker);
  protectedAPI.GET(
      "/settings", [&](auto& q, auto& r) { accounts.GetSettings(q, r); }, Dispatch::Worker);
  protectedAPI.PUT(
      "/settings/:key", [&](auto& q, auto& r) { accounts.UpdateSetting(q, r); },
      Dispatch::Worker);

  auto& m = h.metrics;
  protectedAPI.GET(
      "/metrics/history", [&m](auto& q, auto& r) { m.GetHistory(q, r); }, Dispatch::Worker);
  // The tracker holds its own lock; its scans are short but block, so they
  // stay off the network threads.
  protectedAPI.GET(
      "/applications", [&m](auto& q, auto& r) { m.GetApplications(q, r); }, Dispatch::Worker);
  api.GET("/metrics/ws", [&m](auto& q, auto& r) { m.WebSocket(q, r); }, Dispatch::Inline);

  // Operations views: database reads, each with its own deadline inside
  // (overview 10 s, timeline 15 s, correlate 15 s, search 10 s, reports 30 s).
  auto& ops = h.operations;
  protectedAPI.GET(
      "/operations/overview", [&ops](auto& q, auto& r) { ops.Overview(q, r); }, Dispatch::Worker);
  protectedAPI.GET(
      "/operations/timeline", [&ops](auto& q, auto& r) { ops.Timeline(q, r); }, Dispatch::Worker);
  protectedAPI.GET(
      "/operations/correlate", [&ops](auto& q, auto& r) { ops.Correlate(q, r); },
      Dispatch::Worker);
  protectedAPI.GET(
      "/operations/search", [&ops](auto& q, auto& r) { ops.Search(q, r); }, Dispatch::Worker);
  protectedAPI.GET(
      "/reports/:type", [&ops](auto& q, auto& r) { ops.Report(q, r); }, Dispatch::Worker);
  // Routes that run iptables wait on a program; the pure listings are
  // database work.
  auto& fw = h.firewall;
  auto fwAPI = protectedAPI.Sub("/firewall", {});
  fwAPI.GET("/status", [&fw](auto& q, auto& r) { fw.Status(q, r); }, Dispatch::Wait);
  fwAPI.PUT("/enable", [&fw](auto& q, auto& r) { fw.SetEnabled(q, r); }, Dispatch::Wait);
  fwAPI.PUT("/policy", [&fw](auto& q, auto& r) { fw.SetPolicy(q, r); }, Dispatch::Wait);
  fwAPI.POST("/sync", [&fw](auto& q, auto& r) { fw.Sync(q, r); }, Dispatch::Wait);
  fwAPI.GET("/rules", [&fw](auto& q, auto& r) { fw.ListRules(q, r); }, Dispatch::Worker);
  fwAPI.POST("/rules", [&fw](auto& q, auto& r) { fw.CreateRule(q, r); }, Dispatch::Wait);
  fwAPI.DELETE("/rules/:id", [&fw](auto& q, auto& r) { fw.DeleteRule(q, r); }, Dispatch::Wait);
  fwAPI.GET(
      "/blocked-ips", [&fw](auto& q, auto& r) { fw.ListBlockedIPs(q, r); }, Dispatch::Worker);
  fwAPI.POST("/blocked-ips", [&fw](auto& q, auto& r) { fw.BlockIP(q, r); }, Dispatch::Wait);
  fwAPI.DELETE(
      "/blocked-ips", [&fw](auto& q, auto& r) { fw.ClearBlockedIPs(q, r); }, Dispatch::Wait);
  fwAPI.DELETE(
      "/blocked-ips/:ip", [&fw](auto& q, auto& r) { fw.UnblockIP(q, r); }, Dispatch::Wait);
  fwAPI.GET(
      "/suspicious", [&fw](auto& q, auto& r) { fw.ListSuspicious(q, r); }, Dispatch::Worker);
  fwAPI.POST(
      "/suspicious/:id/block", [&fw](auto& q, auto& r) { fw.BlockSuspicious(q, r); },
      Dispatch::Wait);
  auto& l = h.logs;
  protectedAPI.GET(
      "/log-sources", [&l](auto& q, auto& r) { l.ListSources(q, r); }, Dispatch::Worker);
  protectedAPI.POST(
      "/log-sources", [&l](auto& q, auto& r) { l.CreateSource(q, r); }, Dispatch::Worker);
  protectedAPI.PUT(
      "/log-sources/:id", [&l](auto& q, auto& r) { l.UpdateSource(q, r); }, Dispatch::Worker);
  protectedAPI.DELETE(
      "/log-sources/:id", [&l](auto& q, auto& r) { l.DeleteSource(q, r); }, Dispatch::Worker);
  protectedAPI.POST(
      "/log-sources/discover", [&l](auto& q, auto& r) { l.Discover(q, r); }, Dispatch::Worker);
  protectedAPI.GET("/logs", [&l](auto& q, auto& r) { l.SearchLogs(q, r); }, Dispatch::Worker);
  protectedAPI.GET(
      "/logs/analytics", [&l](auto& q, auto& r) { l.GetAnalytics(q, r); }, Dispatch::Worker);
  protectedAPI.GET(
      "/logs/export", [&l](auto& q, auto& r) { l.ExportLogs(q, r); }, Dispatch::Worker);
  protectedAPI.GET(
      "/logs/saved-searches", [&l](auto& q, auto& r) { l.ListSavedSearches(q, r); },
      Dispatch::Worker);
  protectedAPI.POST(
      "/logs/saved-searches", [&l](auto& q, auto& r) { l.CreateSavedSearch(q, r); },
      Dispatch::Worker);
  protectedAPI.DELETE(
      "/logs/saved-searches/:id", [&l](auto& q, auto& r) { l.DeleteSavedSearch(q, r); },
      Dispatch::Worker);
  protectedAPI.GET(
      "/logs/retention", [&l](auto& q, auto& r) { l.GetRetention(q, r); }, Dispatch::Worker);
  protectedAPI.PUT(
      "/logs/retention", [&l](auto& q, auto& r) { l.SetRetention(q, r); }, Dispatch::Worker);
  api.GET("/logs/ws", [&l](auto& q, auto& r) { l.WebSocket(q, r); }, Dispatch::Inline);
  auto& al = h.alerts;
  protectedAPI.GET("/alerts", [&al](auto& q, auto& r) { al.ListAlerts(q, r); }, Dispatch::Worker);
  protectedAPI.DELETE("/alerts", [&al](auto& q, auto& r) { al.ClearAll(q, r); }, Dispatch::Worker);
  protectedAPI.GET("/alerts/active", [&al](auto& q, auto& r) { al.ListActive(q, r); }, Dispatch::Worker);
  protectedAPI.POST(
      "/alerts/:id/acknowledge", [&al](auto& q, auto& r) { al.Acknowledge(q, r); }, Dispatch::Worker);
  protectedAPI.PUT(
      "/alerts/:id/comment", [&al](auto& q, auto& r) { al.UpdateComment(q, r); }, Dispatch::Worker);
  protectedAPI.GET("/alert-rules", [&al](auto& q, auto& r) { al.ListRules(q, r); }, Dispatch::Worker);
  protectedAPI.PUT(
      "/alert-rules/:id", [&al](auto& q, auto& r) { al.UpdateRule(q, r); }, Dispatch::Worker);
  protectedAPI.GET(
      "/notifications", [&al](auto& q, auto& r) { al.ListNotifications(q, r); }, Dispatch::Worker);
  protectedAPI.PUT(
      "/notifications/:type", [&al](auto& q, auto& r) { al.UpdateNotification(q, r); },
      Dispatch::Worker);
  // Waits on a mail server or a web API for up to 15 s.
  protectedAPI.POST(
      "/notifications/:type/test", [&al](auto& q, auto& r) { al.TestNotification(q, r); },
      Dispatch::Wait);
  // Prometheus scrapes: the collectors read the database and /proc.
  auto& p = h.prometheus;
  router.MakeGroup("").GET(
      "/metrics", [&p](auto& q, auto& r) { p.GetMetrics(q, r); }, Dispatch::Worker);
}

}  // namespace

int main(int argc, char** argv) {
  // --help, --version and --has-accounts answer and exit; without an option
  // the server starts.
  if (auto status = config::RunCommandLine(argc, argv, std::cout, std::cerr)) return *status;

  // Writes to a closed connection must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Block the termination signals before any thread starts, so that only the
  // main thread receives them (in sigwait below).
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  util::RaiseFileLimit();

  config::Config cfg = config::Load();
  if (cfg.JWTSecret.empty()) util::Fatal("JWT_SECRET environment variable must be set");
  if (auto warning = config::SecretWarning(cfg)) util::Log(*warning);

  std::unique_ptr<database::DB> db;
  try {
    db = database::DB::Connect(cfg.DataDir);
  } catch (const std::exception& e) {
    util::Fatal(std::string("database: ") + e.what());
  }

  http::RateLimiter limiter(static_cast<double>(cfg.RateLimitPerMin) / 60.0, cfg.RateLimitPerMin);
  std::vector<http::Middleware> global = {http::CORSMiddleware, limiter.Handler()};

  // The settings store is shared: the engines subscribe to its changes.
  database::SettingsStore settings(db->SQL);
  database::UserStore users(db->SQL);

  auto metricsEngine = std::make_unique<metrics::Engine>(
      db->SQL, settings, std::make_unique<metrics::Collector>(), std::make_unique<metrics::Hub>(),
      std::make_unique<metrics::ringBuffer>(120), std::make_unique<metrics::ApplicationTracker>());

  handlers::Handler accounts(users, settings, cfg);

  // Prometheus exposition, Alertmanager and syslog forwarding; built first
  // so that the engines report to it from their first sample and pass.
  const fleet::Settings fleetSettings = fleet::Settings::FromEnv();
  fleet::Fleet fleetParts(fleetSettings);

  // Channel secrets are sealed under a key derived from JWT_SECRET.
  std::shared_ptr<const alerts::SecretBox> channelSecrets;
  try {
    channelSecrets = std::make_shared<alerts::SecretBox>(cfg.JWTSecret);
  } catch (const std::exception& e) {
    util::Fatal(std::string("alerts: ") + e.what());
  }
  auto alertStore = std::make_shared<alerts::Store>(db->SQL, channelSecrets);
  auto notifier = std::make_shared<alerts::Notifier>(alertStore, channelSecrets);
  notifier->SetSendObserver(
      [&fleetParts](std::string_view channel, bool ok) { fleetParts.counters.NotificationSent(channel, ok); });
  alerts::Engine alertEngine(alertStore, [notifier](const models::Alert& a) { notifier->SendAlert(a); });
  alertEngine.SetObserver(
      [&fleetParts](const models::Alert& a, bool resolved) { fleetParts.AlertChanged(a, resolved); });
  if (fleetParts.alertmanager) {
    fleetParts.alertmanager->SetOpenAlertsSource([alertStore] {
      return alertStore->ListActive(util::Deadline::After(std::chrono::seconds(5)));
    });
  }
  metricsEngine->SetOnSnapshot([&alertEngine](const models::MetricsSnapshot& s) { alertEngine.Evaluate(s); });
  handlers::AlertsHandler alertsHandler(*alertStore, *notifier);

  metricsEngine->Start();

  firewall::Manager firewallManager(db->SQL, settings, config::MonitorPort(cfg));
  firewallManager.SetApplyFailureObserver([&fleetParts] { fleetParts.counters.firewallApplyFailures += 1; });
  firewallManager.Start();

  handlers::MetricsHandler metricsHandler(*metricsEngine, cfg.JWTSecret);
  operations::Store operationsStore(db->SQL);
  handlers::OperationsHandler operationsHandler(operationsStore, *metricsEngine);

  handlers::FirewallHandler firewallHandler(firewallManager);

  // Its start registers the discovered sources before the first pass.
  auto logsEngine = std::make_unique<logs::Engine>(db->SQL);
  logsEngine->SetLineObserver(
      [&fleetParts](const models::LogSource& s, const models::LogEntry& e, bool stored) {
        if (!stored) {
          fleetParts.counters.logLinesDropped += 1;
          return;
        }
        fleetParts.counters.LogLinesIngested(s.ID, s.Name, 1);
        if (e.Raw.size() >= logs::kMaxLineBytes) fleetParts.counters.logLinesCut += 1;
        fleetParts.ForwardLog({e.Timestamp, e.Service, e.Severity, e.Raw});
      });
  logsEngine->Start();
  handlers::LogsHandler logsHandler(*logsEngine, cfg.JWTSecret);

  fleet::AppUsageCache appUsage(
      [&] { return metricsEngine->tracker().TopApplications(fleet::kTopApplications); });
  fleetParts.registry.Register("host", [&](fleet::Exposition& e) {
    if (auto s = metricsEngine->hub().Latest()) fleet::WriteSnapshot(e, *s);
    fleet::WriteApplications(e, appUsage.Get());
    fleet::WriteStreamClients(e, "metrics", metricsEngine->hub().Clients());
    e.Gauge("torvane_monitoring_enabled", "1 while live monitoring is switched on.",
            metricsEngine->IsEnabled() ? 1 : 0);
  });
  fleetParts.registry.Register("process", [](fleet::Exposition& e) {
    if (auto p = fleet::ReadProcessStats()) fleet::WriteProcessStats(e, *p);
  });
  // Each collector reads with a short deadline of its own: a slow database
  // leaves its numbers out of one scrape instead of holding the scrape.
  fleetParts.registry.Register("alerts", [alertStore](fleet::Exposition& e) {
    fleet::WriteOpenAlerts(e, alertStore->ListActive(util::Deadline::After(std::chrono::seconds(2))));
  });
  fleetParts.registry.Register("firewall", [&firewallManager](fleet::Exposition& e) {
    auto d = util::Deadline::After(std::chrono::seconds(2));
    auto& st = firewallManager.store();
    fleet::WriteFirewallCounts(e, static_cast<uint64_t>(st.CountSuspicious(d)),
                               static_cast<uint64_t>(st.CountBlockedIPs(d)));
  });
  fleetParts.registry.Register("log_stream", [&logsEngine](fleet::Exposition& e) {
    fleet::WriteStreamClients(e, "logs", logsEngine->hub().Clients());
  });
  handlers::PrometheusHandler prometheusHandler(fleetParts.registry, fleetSettings.metricsToken);
  // A scraper polling every second must neither starve nor be starved by
  // the console on the same address.
  limiter.OwnBucket("/metrics");

  http::Router router;
  RegisterRoutes(router, cfg,
                 Handlers{accounts, metricsHandler, operationsHandler, firewallHandler, logsHandler,
                          alertsHandler, prometheusHandler});

  if (!web::Find("index.html")) util::Fatal("static fs: index.html missing from the console files");
  router.NoRoute(http::serveSPA);

  // Bound before the start line, so that the line shows the real port when
  // PORT is 0; a failure still logs the line with the configured address.
  http::Server server(router, std::move(global));
  try {
    server.Listen(cfg.Host, cfg.Port);
  } catch (const std::exception& e) {
    util::Log("Torvane Monitor starting on http://" + cfg.Host + ":" + cfg.Port);
    util::Fatal(std::string("server: ") + e.what());
  }
  util::Log("Torvane Monitor starting on http://" + cfg.Host + ":" + std::to_string(server.Port()));
  server.Start(2);

  int sig = 0;
  sigwait(&sigs, &sig);

  util::Log("shutting down...");
  // First, so that a sample waiting for a place in a full send queue is let go
  // and the metrics engine's stop does not wait on it; sends in progress end
  // with the process.
  alertEngine.Close();
  firewallManager.Stop();
  logsEngine->Stop();
  fleetParts.Stop();
  metricsEngine->Stop();
  db->Close();
  // Requests in flight are not drained: the process ends here.
  std::fflush(nullptr);
  std::_Exit(0);
}
