#pragma once
// Alerts to Alertmanager: every alert that opens or resolves is posted to
// Alertmanager's v2 API (POST <url>/api/v2/alerts) with the labels
// alertname (the alert's metric), severity (its level) and instance (this
// host's name), the title and message as annotations, startsAt the alert's
// creation time and, once resolved, endsAt its resolution time.
//
// Post() only builds the body and queues it: one sender thread of its own
// delivers the queue with libcurl time-outs and a bounded retry, so a dead
// or slow Alertmanager never delays the alert engine or the sampler. The
// queue is bounded (the oldest post is dropped and counted when full);
// delivered posts and posts that failed after every retry are counted in
// fleet::Counters.
//
// An open alert is posted without endsAt, so Alertmanager ends it by itself
// after its resolve_timeout unless it hears of it again. A source of the
// open alerts (SetOpenAlertsSource) makes the client post them again every
// `refire` interval, as Prometheus does with its firing alerts.
//
// Hook points for the alert engine (the start-up code builds one client
// when ALERTMANAGER_URL is set):
//   after an alert is inserted:   alertmanager->Post(alert, false);
//   after an alert is resolved:   alertmanager->Post(alert, true);
//   open alerts for the re-post:  alertmanager->SetOpenAlertsSource(
//                                     [&] { return alertStore.ListOpen(); });
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fleet/counters.hpp"
#include "models/alert.hpp"
#include "util/periodic.hpp"

namespace fleet {

struct AlertmanagerOptions {
  std::string url;       // base URL, e.g. http://alertmanager:9093
  std::string instance;  // the instance label
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds timeout{10000};  // whole exchange
  int attempts = 3;                          // first try included
  std::chrono::milliseconds retryDelay{1000};  // doubled after each failure
  size_t maxQueue = 1000;
  std::chrono::milliseconds refire{60000};
};

// The body of one post: a JSON array with one alert.
std::string AlertmanagerBody(const models::Alert& a, bool resolved, std::string_view instance);
// The posting URL for a base URL (trailing slashes dropped), or nullopt with
// a reason when it is not an http:// or https:// URL with a host.
std::optional<std::string> AlertmanagerEndpoint(std::string_view base, std::string* why = nullptr);
// The URL without user name and password, for log lines.
std::string RedactURL(std::string_view url);

class AlertmanagerClient {
 public:
  using OpenAlertsSource = std::function<std::vector<models::Alert>()>;

  // Throws std::invalid_argument when the URL is not usable.
  AlertmanagerClient(AlertmanagerOptions options, Counters& counters);
  ~AlertmanagerClient();
  AlertmanagerClient(const AlertmanagerClient&) = delete;
  AlertmanagerClient& operator=(const AlertmanagerClient&) = delete;

  // Queues the post and returns at once.
  void Post(const models::Alert& alert, bool resolved);
  void SetOpenAlertsSource(OpenAlertsSource src);
  // Ends the sender (a post in flight ends at its time-out at the latest).
  void Stop();

  size_t Pending() const;
  const std::string& endpoint() const { return endpoint_; }

 private:
  void run(std::stop_token st);
  bool send(const std::string& body, std::string& error);
  void refire();

  AlertmanagerOptions opts_;
  std::string endpoint_;
  Counters& counters_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  OpenAlertsSource openAlerts_;
  std::jthread thread_;
  util::PeriodicTask refireTask_;
};

}  // namespace fleet
