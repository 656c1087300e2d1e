/*
 * Serves login, the current user, password change, settings and health, reading users and settings
 * from their stores under a 5 second deadline. Login checks a bcrypt hash and issues a token
 * signed with the configured secret and expiry. In Login every failed lookup or mismatch answers
 * the same 401 text, so the caller cannot tell which step failed. Settings are read through
 * LoadSettings, which answers the error itself, so its callers just return when it yields false.
 * Me and ChangePassword each share one deadline across their several store calls.
 */
#include "handlers/handler.hpp"

#include "http/body.hpp"
#include "http/token.hpp"
#include "models/user.hpp"
#include "util/password.hpp"

namespace handlers {

using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = 5000ms;

}  // namespace

bool Handler::LoadSettings(const util::Deadline& d, std::vector<models::Setting>& out,
                           http::Response& res) {
  try {
    out = settings_.List(d);
  } catch (const database::RowError&) {
    res.Error(500, "failed to read settings");
    return false;
  } catch (const database::Error&) {
    res.Error(500, "failed to load settings");
    return false;
  }
  return true;
}

void Handler::Health(http::Request&, http::Response& res) {
  // Built once, on the first call, and served as fixed text after that; C++ runs that first
  // initialisation only once, even across threads.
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
    auto found = users_.FindByUsername(req.DeadlineAfter(kTimeout), username);
    if (!found) {
      // Spend the same bcrypt time as for a wrong password, so the answer's
      // timing does not tell whether the account exists.
      static const std::string kDummy = util::HashPassword("torvane-no-such-user", 10);
      util::ComparePassword(kDummy, password);
      return res.Error(401, "invalid username or password");
    }
    user = std::move(*found);
  } catch (const database::Error&) {
    // A database error gets the same 401 as a missing user, so no store failure shows.
    return res.Error(401, "invalid username or password");
  }
  if (!util::ComparePassword(user.PasswordHash, password))
    return res.Error(401, "invalid username or password");

  models::LoginResponse out;
  try {
    // Issuing the token is the only step of login that answers 500.
    out.Token = auth::GenerateToken(user.ID, user.Username, Cfg.JWTSecret, Cfg.JWTExpiry);
  } catch (const std::exception&) {
    return res.Error(500, "failed to generate token");
  }
  // The flag travels with the token; the login itself still succeeds.
  out.MustChangePassword = user.MustChangePassword;
  res.Json(200, models::ToJson(out));
}

void Handler::Me(http::Request& req, http::Response& res) {
  models::MeResponse me;
  // One deadline covers both the user lookup and the settings read below.
  auto deadline = req.DeadlineAfter(kTimeout);
  try {
    auto user = users_.FindByID(deadline, req.userID);
    if (!user) return res.Error(404, "user not found");
    me.ID = user->ID;
    me.Username = std::move(user->Username);
    me.MustChangePassword = user->MustChangePassword;
    me.CreatedAt = user->CreatedAt;
  } catch (const database::Error&) {
    // A database error is answered like a missing user.
    return res.Error(404, "user not found");
  }
  if (!LoadSettings(deadline, me.Settings, res)) return;
  res.Json(200, models::ToJson(me));
}

void Handler::ChangePassword(http::Request& req, http::Response& res) {
  http::BodyDecoder body(req.Body());
  std::string current = body.RequiredString("current_password");
  std::string next = body.RequiredString("new_password");
  // Length is counted in code points, so an 8-letter password with accented letters passes even
  // though it takes more than 8 bytes.
  if (!body.ok() || util::CodePointCount(next) < 8)
    return res.Error(400, "new password must be at least 8 characters");
  // Checked only after the length test, so a short password always gets the shorter message.
  if (!util::IsValidPassword(next))
    return res.Error(400,
                     "password must be at least 8 characters and contain uppercase, lowercase, "
                     "and a number");
  auto deadline = req.DeadlineAfter(kTimeout);
  std::string hash;
  try {
    auto found = users_.PasswordHash(deadline, req.userID);
    if (!found) return res.Error(404, "user not found");
    hash = std::move(*found);
  } catch (const database::Error&) {
    return res.Error(404, "user not found");
  }
  // bcrypt runs with no connection held.
  if (!util::ComparePassword(hash, current)) return res.Error(401, "current password is incorrect");
  std::string fresh;
  try {
    // Cost 10, the same as the dummy hash in Login.
    fresh = util::HashPassword(next, 10);
  } catch (const std::exception&) {
    return res.Error(500, "failed to hash password");
  }
  try {
    // The deadline set before the bcrypt steps still governs this write, so hashing time counts
    // against it.
    users_.UpdatePassword(deadline, req.userID, fresh);
  } catch (const database::Error&) {
    return res.Error(500, "failed to update password");
  }
  res.Message(200, "password changed successfully");
}

void Handler::GetSettings(http::Request& req, http::Response& res) {
  std::vector<models::Setting> list;
  if (!LoadSettings(req.DeadlineAfter(kTimeout), list, res)) return;
  res.Json(200, models::ToJson(list));
}

void Handler::UpdateSetting(http::Request& req, http::Response& res) {
  std::string key = req.Param("key");
  if (key.empty()) return res.Error(400, "setting key required");
  http::BodyDecoder body(req.Body());
  std::string value = body.RequiredString("value");
  if (!body.ok()) return res.Error(400, "value is required");
  try {
    settings_.Set(req.DeadlineAfter(kTimeout), key, value);
  } catch (const database::Error&) {
    return res.Error(500, "failed to update setting");
  }
  models::Json j = models::Json::object();
  j["key"] = key;
  // Key and value are echoed as stored.
  j["value"] = value;
  res.Json(200, j);
}

}  // namespace handlers
