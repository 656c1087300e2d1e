/*
 * Delivers alerts to an Alertmanager v2 endpoint. Post turns an alert into a one-element JSON
 * array and appends it under mu_ to a bounded queue. A sender thread, started by the constructor,
 * takes the bodies one at a time, posts each with a fresh libcurl handle and retries with a
 * doubling delay. When refire is positive, a periodic task posts again whatever the open-alerts
 * source returns. The constructor checks the URL and derives endpoint_ before the thread starts;
 * Stop ends the re-post task first and then the sender, and the destructor calls Stop.
 */
#include "fleet/alertmanager.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "models/json.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace fleet {

namespace {

// libcurl's global init has to run before any handle is made; call_once runs it at most once,
// however many clients are built.
void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string noProxyList() {
  const char* env = std::getenv("NO_PROXY");
  if (!env || !*env) env = std::getenv("no_proxy");
  std::string list = env && *env ? std::string(env) + "," : std::string();
  return list + "localhost,127.0.0.1,::1";
}

// Reports every response byte as consumed, so libcurl drops the reply body instead of writing it
// to stdout; returning less would make the transfer fail.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

std::string formatNumber(double v) {
  std::string s = models::Json(v).dump();
  return s;
}

}  // namespace

std::string AlertmanagerBody(const models::Alert& a, bool resolved, std::string_view instance) {
  models::Json alert = models::Json::object();
  alert["labels"] = {{"alertname", a.Metric}, {"severity", a.Level}, {"instance", instance}};
  alert["annotations"] = {{"summary", a.Title},
                          {"description", a.Message},
                          {"value", formatNumber(a.Value)},
                          {"threshold", formatNumber(a.Threshold)}};
  alert["startsAt"] = util::FormatRFC3339Nano(a.CreatedAt.InUTC());
  // Only a resolved post carries endsAt, taken from ResolvedAt or from the current time when that
  // is unset.
  if (resolved) {
    util::Time end = a.ResolvedAt ? *a.ResolvedAt : util::Time::NowUTC();
    alert["endsAt"] = util::FormatRFC3339Nano(end.InUTC());
  }
  models::Json arr = models::Json::array();
  arr.push_back(std::move(alert));
  return models::Dump(arr);
}

std::optional<std::string> AlertmanagerEndpoint(std::string_view base, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  std::string_view rest;
  if (base.substr(0, 7) == "http://")
    rest = base.substr(7);
  else if (base.substr(0, 8) == "https://")
    rest = base.substr(8);
  else
    return fail("must start with http:// or https://");
  for (char c : base)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail("must not hold blanks or control characters");
  size_t hostEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, hostEnd);
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host[0] == ':') return fail("has no host");
  if (hostEnd != std::string_view::npos && rest[hostEnd] != '/')
    return fail("must not carry a query or fragment");
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/api/v2/alerts";
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, hostEnd == std::string_view::npos ? url.npos : hostEnd - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

AlertmanagerClient::AlertmanagerClient(AlertmanagerOptions options, Counters& counters)
    : opts_(std::move(options)), counters_(counters) {
  std::string why;
  // The URL is checked before the thread exists, so a throw here leaves nothing running to join.
  auto ep = AlertmanagerEndpoint(opts_.url, &why);
  if (!ep) throw std::invalid_argument("ALERTMANAGER_URL " + why);
  endpoint_ = *ep;
  // Values below 1 are raised to 1, so there is always at least one try and room for one queued
  // body.
  if (opts_.attempts < 1) opts_.attempts = 1;
  if (opts_.maxQueue < 1) opts_.maxQueue = 1;
  curlInit();
  // The thread starts only after endpoint_ is set and curl is initialised, because run and send
  // read both.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
  if (opts_.refire.count() > 0)
    refireTask_.Start("alertmanager: re-post", opts_.refire, [this] { refire(); });
}

AlertmanagerClient::~AlertmanagerClient() { Stop(); }

void AlertmanagerClient::Stop() {
  // The re-post task is stopped first so it cannot queue more bodies while the sender is shutting
  // down; the joinable check makes later calls to Stop skip the join.
  refireTask_.Stop();
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

void AlertmanagerClient::Post(const models::Alert& alert, bool resolved) {
  std::string body = AlertmanagerBody(alert, resolved, opts_.instance);
  {
    std::lock_guard lk(mu_);
    // When the queue is full the oldest body is dropped and counted: with maxQueue 1000, the
    // 1001st waiting post pushes out the first.
    if (queue_.size() >= opts_.maxQueue) {
      queue_.pop_front();
      counters_.alertmanagerDropped.fetch_add(1, std::memory_order_relaxed);
    }
    queue_.push_back(std::move(body));
  }
  cv_.notify_one();
}

void AlertmanagerClient::SetOpenAlertsSource(OpenAlertsSource src) {
  std::lock_guard lk(mu_);
  openAlerts_ = std::move(src);
}

size_t AlertmanagerClient::Pending() const {
  std::lock_guard lk(mu_);
  // busy_ adds the body that the sender has already taken off the queue but is still sending.
  return queue_.size() + (busy_ ? 1 : 0);
}

void AlertmanagerClient::refire() {
  OpenAlertsSource src;
  {
    std::lock_guard lk(mu_);
    // The source is copied under the lock and called outside it, because Post takes mu_ again and
    // std::mutex does not allow re-locking.
    src = openAlerts_;
  }
  if (!src) return;
  for (const auto& a : src()) Post(a, false);
}

bool AlertmanagerClient::send(const std::string& body, std::string& error) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) {
    error = "curl init failed";
    return false;
  }
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/json");
  // An empty Expect header stops libcurl from waiting for a 100-continue reply before sending the
  // body.
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, curl_slist_free_all);
  const std::string noProxy = noProxyList();
  char err[CURL_ERROR_SIZE] = {};
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str());
  // NOSIGNAL keeps libcurl's time-outs from using signals, which a multithreaded process needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx reply fails the status check below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Torvane-Monitor");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy POSTFIELDS; body has to outlive curl_easy_perform, which it does as the
  // caller's string.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    error = err[0] ? err : curl_easy_strerror(rc);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    error = "status " + std::to_string(status);
    return false;
  }
  return true;
}

void AlertmanagerClient::run(std::stop_token st) {
  for (;;) {
    std::string body;
    {
      std::unique_lock lk(mu_);
      // busy_ is cleared before waiting so that Pending counts only the queue while the sender is
      // idle.
      busy_ = false;
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      // Stop wins over a non-empty queue: the bodies still queued are left unsent.
      if (st.stop_requested()) return;
      body = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    auto delay = opts_.retryDelay;
    std::string error;
    bool ok = false;
    for (int attempt = 1; attempt <= opts_.attempts && !st.stop_requested(); ++attempt) {
      if (send(body, error)) {
        ok = true;
        break;
      }
      // There is no wait after the last attempt.
      if (attempt == opts_.attempts) break;
      std::unique_lock lk(mu_);
      // The predicate is always false, so this sleeps the full delay and wakes early only on stop;
      // with attempts 3 and retryDelay 1000 ms, the waits are 1 s and then 2 s.
      cv_.wait_for(lk, st, delay, [] { return false; });
      delay *= 2;
    }
    if (ok) {
      counters_.alertmanagerPosts.fetch_add(1, std::memory_order_relaxed);
    } else if (!st.stop_requested()) {
      counters_.alertmanagerPostFailures.fetch_add(1, std::memory_order_relaxed);
      util::Log("alertmanager: post failed: " + error);
    }
  }
}

}  // namespace fleet
