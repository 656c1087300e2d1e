#pragma once
// Sending alerts to the notification channels: e-mail over SMTP, a Telegram
// chat through the bot API and a Discord webhook, all through libcurl.
//
// Every send is bounded: a connect time-out, a time-out for the whole
// exchange, and an optional caller bound that can only shorten them, so a
// peer that never answers cannot hold a notification task or the test route.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/secrets.hpp"
#include "alerts/store.hpp"
#include "models/alert.hpp"
#include "util/deadline.hpp"

namespace alerts {

// The bot API's public address; TELEGRAM_API_URL replaces it.
inline constexpr std::string_view kTelegramAPI = "https://api.telegram.org";

inline constexpr std::string_view kTestSubject = "[TEST] Torvane Monitor Notification";
inline constexpr std::string_view kTestBody =
    "This is a test notification to verify your channel configuration.";
// The level a test message gives the Discord colour choice.
inline constexpr std::string_view kTestLevel = "info";

// Discord embed colours.
inline constexpr int kColorWarning = 0xFFC107;   // 16761095
inline constexpr int kColorCritical = 0xFF3131;  // 16724273
inline constexpr int kColorOther = 0x3498DB;     // 3447003

struct SendLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
};

struct NotifierOptions {
  std::string telegramAPI{kTelegramAPI};  // no trailing slash
  SendLimits limits;
  // A CA bundle trusted instead of the system's (tests with their own
  // certificate authority); empty for the system store.
  std::string caFile;
  // Fixed name-to-address entries in libcurl's "host:port:address" form, so
  // tests can give a loopback server a name that is not "localhost".
  std::vector<std::string> resolve;

  // Defaults, with TELEGRAM_API_URL taken from the environment when set.
  static NotifierOptions FromEnv();
};

using Clock = std::chrono::steady_clock;

// What bounds one send besides the limits: the moment it must be over, and a
// deadline whose cancellation (a client that went away) stops it early.
struct SendBound {
  Clock::time_point by = Clock::time_point::max();
  const util::Deadline* deadline = nullptr;
};

// The failure's text, or nullopt when the send succeeded.
using SendResult = std::optional<std::string>;

// Alert notification texts.
std::string alertSubject(const models::Alert& a);  // "[WARNING] WARNING CPU Alert"
std::string alertBody(const models::Alert& a);     // message, blank line, four fields
int discordColor(std::string_view level);          // exact, case-sensitive match

class Notifier {
 public:
  // `secrets` opens sealed configuration members; without it configs are
  // used as stored.
  Notifier(std::shared_ptr<Store> store, std::shared_ptr<const SecretBox> secrets,
           NotifierOptions options = NotifierOptions::FromEnv());

  // Sends the alert to every enabled channel, one after another in the
  // channels' stored order; logs each failure and goes on.
  void SendAlert(const models::Alert& a) const;

  // Sends the test message through the channel of exactly this type. `d`
  // bounds the channel query and can cancel the send; `sendBy` ends the send.
  SendResult TestChannel(std::string_view type, const util::Deadline& d,
                         Clock::time_point sendBy = Clock::time_point::max()) const;

  // One channel each, from the stored config text.
  SendResult sendEmail(std::string_view config, std::string_view subject, std::string_view body,
                       const SendBound& b = {}) const;
  SendResult sendTelegram(std::string_view config, std::string_view text, const SendBound& b = {}) const;
  SendResult sendDiscord(std::string_view config, std::string_view title, std::string_view description,
                         std::string_view level, const SendBound& b = {}) const;

  const NotifierOptions& Options() const { return options_; }

  // Told of the outcome of every alert send, per channel type. Set before
  // the first alert; it must not block.
  using SendObserver = std::function<void(std::string_view channel, bool ok)>;
  void SetSendObserver(SendObserver o) { onSend_ = std::move(o); }

 private:
  std::string openConfig(std::string_view stored) const;

  std::shared_ptr<Store> store_;
  std::shared_ptr<const SecretBox> secrets_;
  NotifierOptions options_;
  SendObserver onSend_;
};

}  // namespace alerts
