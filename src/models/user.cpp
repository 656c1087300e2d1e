/*
 * Serializes the account answers to JSON. MeResponse nests its settings through the list overload,
 * which yields an array even when there are no settings, and none of these records carries the
 * password hash.
 */
#include "models/user.hpp"

namespace models {

Json ToJson(const Setting& s) {
  Json j = Json::object();
  j["key"] = s.Key;
  j["value"] = s.Value;
  return j;
}

Json ToJson(const std::vector<Setting>& list) {
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(ToJson(s));
  return arr;
}

Json ToJson(const LoginResponse& r) {
  Json j = Json::object();
  j["token"] = r.Token;
  j["must_change_password"] = r.MustChangePassword;
  return j;
}

Json ToJson(const MeResponse& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["username"] = r.Username;
  j["must_change_password"] = r.MustChangePassword;
  j["created_at"] = TimeJson(r.CreatedAt);
  j["settings"] = ToJson(r.Settings);
  return j;
}

}  // namespace models
