#include "alerts/notifier.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "alerts/format.hpp"
#include "database/sqlite.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace alerts {

namespace {

using models::Json;

// A send that ends early with a text meant for the user.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::string_view kDeadlineText = "context deadline exceeded";
constexpr size_t kMaxDiscardedBody = 64 * 1024;
constexpr const char* kUserAgent = "Torvane-Monitor";

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- configuration texts ----------------------------------------------------

// Reads members of a channel configuration the way the channel needs them:
// absent or null members are empty, other keys are ignored, a member of
// the wrong type or a text that is not a JSON object fails. The failure
// texts never quote the config, which holds secrets.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) {
    try {
      j_ = Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
      throw Failure("invalid config: not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
    if (!j_.is_null() && !j_.is_object()) throw Failure("invalid config: not a JSON object");
  }

  std::string Text(const char* name) const {
    const Json* v = find(name);
    if (!v) return {};
    if (!v->is_string()) throw Failure(std::string("invalid config: ") + name + " must be a text");
    return v->get<std::string>();
  }

  int64_t Integer(const char* name) const {
    const Json* v = find(name);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw Failure(std::string("invalid config: ") + name + " is out of range");
      return static_cast<int64_t>(u);
    }
    if (!v->is_number_integer()) throw Failure(std::string("invalid config: ") + name + " must be an integer");
    return v->get<int64_t>();
  }

 private:
  const Json* find(const char* name) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(name);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Json j_;
};

// ---- error texts ------------------------------------------------------------

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}

// The text with every given secret blotted out. libcurl's texts never quote
// a password or an address path; this only makes sure. Secrets shorter than
// four bytes would match ordinary words ("p" in "problem") and are left.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets)
    if (s.size() >= 4) replaceAll(text, s, "***");
  return text;
}

// ---- libcurl ----------------------------------------------------------------

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using ListPtr = std::unique_ptr<curl_slist, ListFree>;

void append(ListPtr& list, const std::string& item) {
  curl_slist* l = curl_slist_append(list.get(), item.c_str());
  if (!l) throw Failure("out of memory");
  list.release();
  list.reset(l);
}

// Stops a transfer once the caller's deadline has passed or its client has
// gone away.
struct Progress {
  const util::Deadline* deadline = nullptr;
  bool stopped = false;
};

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* pr = static_cast<Progress*>(p);
  if (pr->deadline && pr->deadline->Expired()) {
    pr->stopped = true;
    return 1;
  }
  return 0;
}

// A handle with the settings every send shares: time limits, trust, fixed
// name entries, an error buffer and the caller's deadline.
struct Easy {
  EasyPtr h;
  char err[CURL_ERROR_SIZE] = {0};
  Progress progress;
  ListPtr resolve;

  Easy(const NotifierOptions& o, const SendBound& b) {
    globalInit();
    if (b.deadline && b.deadline->Expired()) throw Failure(std::string(kDeadlineText));
    auto total = o.limits.total;
    if (b.by != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(b.by - Clock::now());
      if (left.count() <= 0) throw Failure(std::string(kDeadlineText));
      total = std::min(total, left);
    }
    const auto connect = std::min(o.limits.connect, total);
    h.reset(curl_easy_init());
    if (!h) throw Failure("cannot create a transfer handle");
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, connect.count())));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, total.count())));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!o.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
    for (const auto& r : o.resolve) append(resolve, r);
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    progress.deadline = b.deadline;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  CURL* get() const { return h.get(); }

  // The transport failure's text: libcurl's detail when it has one.
  std::string ErrorText(CURLcode rc) const {
    if (progress.stopped) return std::string(kDeadlineText);
    return err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
  }
};

// Reads the response body only to let the transfer finish; a long body is
// cut off rather than read (its status is known by then).
struct Sink {
  size_t seen = 0;
  bool cut = false;
};

size_t onBody(char*, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  s->seen += size * n;
  if (s->seen > kMaxDiscardedBody) {
    s->cut = true;
    return 0;
  }
  return size * n;
}

// Loopback never goes through a proxy, as with every other HTTP client.
std::string noProxyList() {
  const char* env = std::getenv("NO_PROXY");
  if (!env || !*env) env = std::getenv("no_proxy");
  std::string list = env && *env ? std::string(env) + "," : std::string();
  return list + "localhost,127.0.0.1,::1";
}

// POSTs a JSON body and returns the final status, following redirects like
// a browser would (at most 10). Transport failures are thrown with every
// secret blotted out of their text.
long postJSON(const NotifierOptions& o, const std::string& url, const std::string& body, const SendBound& b,
              const std::vector<std::string>& secrets) {
  Easy e(o, b);
  CURL* c = e.get();
  ListPtr headers;
  append(headers, "Content-Type: application/json");
  append(headers, "Expect:");
  Sink sink;
  const std::string noProxy = noProxyList();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut))
    throw Failure("request failed: " + redact(e.ErrorText(rc), secrets));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Path segments keep only URL-safe bytes; bot tokens have nothing else, so
// this changes no real token and keeps a hostile one inside its segment.
std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == ':') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// ---- SMTP -------------------------------------------------------------------

bool isLocalhost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool hasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// A host name or address that fits into the SMTP URL without changing its
// meaning.
bool validHost(std::string_view host) {
  for (unsigned char ch : host)
    if (!(std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == ':' || ch >= 0x80)) return false;
  return !host.empty();
}

// Every line end as CR LF; lone CRs stay as they are.
std::string crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// Follows the exchange through libcurl's trace: whether the last greeting was
// EHLO and whether its answer offered AUTH. libcurl would quietly send
// without authentication when AUTH is missing; this turns that into a
// failure before the message is handed over.
struct SmtpExchange {
  std::string message;
  size_t sent = 0;
  bool wantAuth = false;
  bool ehlo = false;
  bool inEhloAnswer = false;
  bool authOffered = false;
  bool dataStarted = false;
  std::optional<std::string> failure;
};

void noteAnswerLine(SmtpExchange& x, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < 4 || (line[3] != '-' && line[3] != ' ')) return;
  std::string_view kw = line.substr(4);
  if (kw == "AUTH" || kw.starts_with("AUTH ")) x.authOffered = true;
}

int onTrace(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  auto* x = static_cast<SmtpExchange*>(p);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // Only the command word is looked at: AUTH lines carry the password.
    if (text.starts_with("EHLO ")) {
      x->ehlo = true;
      x->inEhloAnswer = true;
      x->authOffered = false;
    } else {
      if (text.starts_with("HELO ")) x->ehlo = false;
      x->inEhloAnswer = false;
    }
  } else if (type == CURLINFO_HEADER_IN && x->inEhloAnswer) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      noteAnswerLine(*x, text.substr(0, nl));
      if (nl == text.npos) break;
      text.remove_prefix(nl + 1);
    }
  }
  return 0;
}

size_t onMessage(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<SmtpExchange*>(p);
  if (!x->dataStarted) {
    x->dataStarted = true;
    if (x->wantAuth && x->ehlo && !x->authOffered) {
      x->failure = "smtp: server doesn't support AUTH";
      return CURL_READFUNC_ABORT;
    }
  }
  size_t k = std::min(size * n, x->message.size() - x->sent);
  std::memcpy(buf, x->message.data() + x->sent, k);
  x->sent += k;
  return k;
}

}  // namespace

// ---- texts ------------------------------------------------------------------

std::string alertSubject(const models::Alert& a) { return "[" + toUpper(a.Level) + "] " + a.Title; }

std::string alertBody(const models::Alert& a) {
  std::string out = a.Message;
  out += "\n\nMetric: ";
  out += a.Metric;
  out += "\nValue: ";
  out += formatFixed(a.Value, 2);
  out += "\nThreshold: ";
  out += formatFixed(a.Threshold, 2);
  out += "\nTime: ";
  out += util::FormatRFC3339(a.CreatedAt);
  return out;
}

int discordColor(std::string_view level) {
  if (level == "warning") return kColorWarning;
  if (level == "critical") return kColorCritical;
  return kColorOther;
}

// ---- Notifier ---------------------------------------------------------------

NotifierOptions NotifierOptions::FromEnv() {
  NotifierOptions o;
  if (const char* v = std::getenv("TELEGRAM_API_URL"); v && *v) o.telegramAPI = v;
  while (o.telegramAPI.size() > 1 && o.telegramAPI.back() == '/') o.telegramAPI.pop_back();
  return o;
}

Notifier::Notifier(std::shared_ptr<Store> store, std::shared_ptr<const SecretBox> secrets, NotifierOptions options)
    : store_(std::move(store)), secrets_(std::move(secrets)), options_(std::move(options)) {
  globalInit();
}

std::string Notifier::openConfig(std::string_view stored) const {
  if (!secrets_) return std::string(stored);
  try {
    return secrets_->OpenConfig(stored);
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
}

SendResult Notifier::sendEmail(std::string_view config, std::string_view subject, std::string_view body,
                               const SendBound& b) const {
  try {
    ConfigReader r(openConfig(config));
    const std::string host = r.Text("smtp_host");
    int64_t port = r.Integer("smtp_port");
    const std::string user = r.Text("smtp_user");
    const std::string pass = r.Text("smtp_pass");
    const std::string from = r.Text("from");
    const std::string to = r.Text("to");
    if (host.empty() || to.empty()) return "email not configured";
    if (hasLineBreak(from) || hasLineBreak(to)) return "smtp: A line must not contain CR or LF";
    if (port == 0) port = 587;
    if (port < 0 || port > 65535) return "smtp: invalid port " + std::to_string(port);
    if (!validHost(host)) return "smtp: invalid host name";

    SmtpExchange x;
    x.message = crlf("From: " + from + "\r\nTo: " + to + "\r\nSubject: " + std::string(subject) + "\r\n\r\n" +
                     std::string(body));
    x.wantAuth = !user.empty();
    // Credentials travel only inside TLS, or to this very host: a server
    // that offers no STARTTLS then fails the send before AUTH.
    const bool tlsRequired = x.wantAuth && !isLocalhost(host);

    Easy e(options_, b);
    CURL* c = e.get();
    const std::string hostPart = host.find(':') != host.npos ? "[" + host + "]" : host;
    const std::string url = "smtp://" + hostPart + ":" + std::to_string(port) + "/localhost";
    ListPtr rcpt;
    append(rcpt, to);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(tlsRequired ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    if (x.wantAuth) {
      curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, pass.c_str());
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.message.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onMessage);
    curl_easy_setopt(c, CURLOPT_READDATA, &x);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onTrace);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &x);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return std::nullopt;
    if (x.failure) return x.failure;
    if (e.progress.stopped) return std::string(kDeadlineText);
    if (rc == CURLE_USE_SSL_FAILED && tlsRequired)
      return "smtp: unencrypted connection: the server offers no STARTTLS, and credentials are sent only over "
             "TLS or to localhost, 127.0.0.1 or ::1";
    return "smtp: " + redact(e.ErrorText(rc), {pass});
  } catch (const Failure& f) {
    return std::string(f.what());
  }
}

SendResult Notifier::sendTelegram(std::string_view config, std::string_view text, const SendBound& b) const {
  std::string token;
  try {
    ConfigReader r(openConfig(config));
    token = r.Text("bot_token");
    const std::string chat = r.Text("chat_id");
    if (token.empty() || chat.empty()) return "telegram not configured";
    Json payload = Json::object();
    payload["chat_id"] = chat;
    payload["parse_mode"] = "HTML";
    payload["text"] = std::string(text);
    const std::string escaped = escapePathSegment(token);
    const std::string url = options_.telegramAPI + "/bot" + escaped + "/sendMessage";
    long status = postJSON(options_, url, models::Dump(payload), b, {token, escaped});
    if (status >= 300) return "telegram API status " + std::to_string(status);
    return std::nullopt;
  } catch (const Failure& f) {
    return redact(f.what(), {token});
  }
}

SendResult Notifier::sendDiscord(std::string_view config, std::string_view title, std::string_view description,
                                 std::string_view level, const SendBound& b) const {
  std::string hook;
  try {
    ConfigReader r(openConfig(config));
    hook = r.Text("webhook_url");
    if (hook.empty()) return "discord not configured";
    Json embed = Json::object();
    embed["color"] = discordColor(level);
    embed["description"] = std::string(description);
    embed["timestamp"] = util::FormatRFC3339(util::Time::NowUTC());
    embed["title"] = std::string(title);
    Json payload = Json::object();
    payload["embeds"] = Json::array({embed});
    // The address itself is the credential: neither it nor its path may
    // show in an error.
    std::vector<std::string> secrets{hook};
    if (auto scheme = hook.find("://"); scheme != hook.npos) {
      auto path = hook.find('/', scheme + 3);
      secrets.push_back(hook.substr(scheme + 3));
      if (path != hook.npos && hook.size() - path > 1) secrets.push_back(hook.substr(path));
    }
    long status = postJSON(options_, hook, models::Dump(payload), b, secrets);
    if (status >= 300) return "discord webhook status " + std::to_string(status);
    return std::nullopt;
  } catch (const Failure& f) {
    return redact(f.what(), {hook});
  }
}

void Notifier::SendAlert(const models::Alert& a) const {
  std::vector<models::NotificationChannel> channels;
  try {
    channels = store_->LoadChannels(util::Deadline{});
  } catch (const std::exception& e) {
    util::Log(std::string("notifier: load channels: ") + e.what());
    return;
  }
  const std::string subject = alertSubject(a);
  const std::string body = alertBody(a);
  for (const auto& ch : channels) {
    if (!ch.Enabled) continue;
    SendResult err;
    if (ch.Type == "email") {
      err = sendEmail(ch.Config, subject, body);
    } else if (ch.Type == "telegram") {
      err = sendTelegram(ch.Config, subject + "\n" + body);
    } else if (ch.Type == "discord") {
      err = sendDiscord(ch.Config, subject, body, a.Level);
    } else {
      continue;
    }
    if (err) util::Log("notifier: " + ch.Type + ": " + *err);
    if (onSend_) onSend_(ch.Type, !err);
  }
}

SendResult Notifier::TestChannel(std::string_view type, const util::Deadline& d, Clock::time_point sendBy) const {
  std::vector<models::NotificationChannel> channels;
  try {
    channels = store_->LoadChannels(d);
  } catch (const database::Error& e) {
    if (e.DeadlineExceeded()) return std::string(kDeadlineText);
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  auto it = std::find_if(channels.begin(), channels.end(), [&](const auto& c) { return c.Type == type; });
  if (it == channels.end()) return "channel not found";
  if (!it->Enabled) return "channel is disabled";
  const SendBound b{sendBy, &d};
  if (type == "email") return sendEmail(it->Config, kTestSubject, kTestBody, b);
  if (type == "telegram") return sendTelegram(it->Config, std::string(kTestSubject) + "\n" + std::string(kTestBody), b);
  if (type == "discord") return sendDiscord(it->Config, kTestSubject, kTestBody, kTestLevel, b);
  return "channel not found";
}

}  // namespace alerts
