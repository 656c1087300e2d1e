#include "handlers/handler.hpp"

#include "http/body.hpp"
#include "http/token.hpp"
#include "models/user.hpp"
#include "util/password.hpp"

namespace handlers {

using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = 5000ms;

// Reads all settings ordered by key; answers the route's error and returns
// false on failure.
bool LoadSettings(database::Connection& c, std::vector<models::Setting>& out,
                  http::Response& res) {
  std::optional<database::Statement> st;
  try {
    st.emplace(c.Prepare("SELECT key, value FROM settings ORDER BY key"));
  } catch (const database::Error&) {
    res.Error(500, "failed to load settings");
    return false;
  }
  try {
    while (st->Step()) out.push_back({st->Text(0), st->Text(1)});
  } catch (const database::Error&) {
    res.Error(500, "failed to read settings");
    return false;
  }
  return true;
}

}  // namespace

void Handler::Health(http::Request&, http::Response& res) {
  static const std::string kBody = [] {
    models::Json j = models::Json::object();
    j["status"] = "ok";
    j["service"] = "torvane-monitor";
    return models::Dump(j);
  }();
  res.Text(200, "application/json; charset=utf-8", kBody);
}

void Handler::Login(http::Request& req, http::Response& res) {
  http::BodyDecoder body(req.Body());
  std::string username = body.RequiredString("username");
  std::string password = body.RequiredString("password");
  if (!body.ok()) return res.Error(400, "invalid request body");

  models::User user;
  try {
    auto c = DB->Acquire(req.DeadlineAfter(kTimeout));
    auto st = c->Prepare(
        "SELECT id, username, password_hash, must_change_password, created_at FROM users "
        "WHERE username = ?");
    st.Bind(username);
    if (!st.Step()) {
      // Spend the same bcrypt time as for a wrong password, so the answer's
      // timing does not tell whether the account exists.
      static const std::string kDummy = util::HashPassword("torvane-no-such-user", 10);
      util::ComparePassword(kDummy, password);
      return res.Error(401, "invalid username or password");
    }
    user.ID = st.Int64(0);
    user.Username = st.Text(1);
    user.PasswordHash = st.Text(2);
    user.MustChangePassword = st.Int64(3) == 1;
    user.CreatedAt = st.Time(4);
  } catch (const database::Error&) {
    return res.Error(401, "invalid username or password");
  }
  if (!util::ComparePassword(user.PasswordHash, password))
    return res.Error(401, "invalid username or password");

  models::LoginResponse out;
  try {
    out.Token = auth::GenerateToken(user.ID, user.Username, Cfg.JWTSecret, Cfg.JWTExpiry);
  } catch (const std::exception&) {
    return res.Error(500, "failed to generate token");
  }
  out.MustChangePassword = user.MustChangePassword;
  res.Json(200, models::ToJson(out));
}

void Handler::Me(http::Request& req, http::Response& res) {
  models::MeResponse me;
  try {
    auto c = DB->Acquire(req.DeadlineAfter(kTimeout));
    {
      auto st = c->Prepare(
          "SELECT id, username, must_change_password, created_at FROM users WHERE id = ?");
      st.Bind(req.userID);
      if (!st.Step()) return res.Error(404, "user not found");
      me.ID = st.Int64(0);
      me.Username = st.Text(1);
      me.MustChangePassword = st.Int64(2) == 1;
      me.CreatedAt = st.Time(3);
    }
    if (!LoadSettings(*c, me.Settings, res)) return;
  } catch (const database::Error&) {
    return res.Error(404, "user not found");
  }
  res.Json(200, models::ToJson(me));
}

void Handler::ChangePassword(http::Request& req, http::Response& res) {
  http::BodyDecoder body(req.Body());
  std::string current = body.RequiredString("current_password");
  std::string next = body.RequiredString("new_password");
  if (!body.ok() || util::CodePointCount(next) < 8)
    return res.Error(400, "new password must be at least 8 characters");
  if (!util::IsValidPassword(next))
    return res.Error(400,
                     "password must be at least 8 characters and contain uppercase, lowercase, "
                     "and a number");
  try {
    auto deadline = req.DeadlineAfter(kTimeout);
    std::string hash;
    {
      auto c = DB->Acquire(deadline);
      auto st = c->Prepare("SELECT password_hash FROM users WHERE id = ?");
      st.Bind(req.userID);
      if (!st.Step()) return res.Error(404, "user not found");
      hash = st.Text(0);
    }
    // bcrypt runs with no connection held.
    if (!util::ComparePassword(hash, current))
      return res.Error(401, "current password is incorrect");
    std::string fresh;
    try {
      fresh = util::HashPassword(next, 10);
    } catch (const std::exception&) {
      return res.Error(500, "failed to hash password");
    }
    try {
      auto c = DB->Acquire(deadline);
      c->Exec("UPDATE users SET password_hash = ?, must_change_password = 0 WHERE id = ?", fresh,
              req.userID);
    } catch (const database::Error&) {
      return res.Error(500, "failed to update password");
    }
  } catch (const database::Error&) {
    return res.Error(404, "user not found");
  }
  res.Message(200, "password changed successfully");
}

void Handler::GetSettings(http::Request& req, http::Response& res) {
  std::vector<models::Setting> list;
  try {
    auto c = DB->Acquire(req.DeadlineAfter(kTimeout));
    if (!LoadSettings(*c, list, res)) return;
  } catch (const database::Error&) {
    return res.Error(500, "failed to load settings");
  }
  res.Json(200, models::ToJson(list));
}

void Handler::UpdateSetting(http::Request& req, http::Response& res) {
  std::string key = req.Param("key");
  if (key.empty()) return res.Error(400, "setting key required");
  http::BodyDecoder body(req.Body());
  std::string value = body.RequiredString("value");
  if (!body.ok()) return res.Error(400, "value is required");
  try {
    auto c = DB->Acquire(req.DeadlineAfter(kTimeout));
    c->Exec(
        "INSERT INTO settings (key, value) VALUES (?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
  } catch (const database::Error&) {
    return res.Error(500, "failed to update setting");
  }
  if (key == "live_monitoring_enabled" && Metrics) Metrics->InvalidateEnabledCache();
  models::Json j = models::Json::object();
  j["key"] = key;
  j["value"] = value;
  res.Json(200, j);
}

}  // namespace handlers
