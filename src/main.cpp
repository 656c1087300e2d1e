// Torvane Monitor: wiring, routes, start-up and shutdown.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "config/command_line.hpp"
#include "config/config.hpp"
#include "database/db.hpp"
#include "database/settings_store.hpp"
#include "database/user_store.hpp"
#include "fleet/fleet.hpp"
#include "fleet/host_metrics.hpp"
#include "handlers/handler.hpp"
#include "handlers/metrics_handler.hpp"
#include "handlers/prometheus_handler.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/spa.hpp"
#include "metrics/engine.hpp"
#include "util/log.hpp"
#include "web/assets.hpp"

namespace {

using http::Dispatch;

struct Handlers {
  handlers::Handler& accounts;
  handlers::MetricsHandler& metrics;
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

  metricsEngine->Start();

  handlers::MetricsHandler metricsHandler(*metricsEngine, cfg.JWTSecret);

  // Fleet: Prometheus exposition, Alertmanager, syslog forwarding.
  const fleet::Settings fleetSettings = fleet::Settings::FromEnv();
  fleet::Fleet fleetParts(fleetSettings);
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
  handlers::PrometheusHandler prometheusHandler(fleetParts.registry, fleetSettings.metricsToken);
  // A scraper polling every second must neither starve nor be starved by
  // the console on the same address.
  limiter.OwnBucket("/metrics");

  http::Router router;
  RegisterRoutes(router, cfg, Handlers{accounts, metricsHandler, prometheusHandler});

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
  fleetParts.Stop();
  metricsEngine->Stop();
  db->Close();
  // Requests in flight are not drained: the process ends here.
  std::fflush(nullptr);
  std::_Exit(0);
}
