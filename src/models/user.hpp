/*
 * Holds the stored account, its key/value settings and the login and profile answers. ToJson
 * overloads exist here only for the answers and settings, so this code never writes a User out
 * directly; its fields reach clients only when copied into a MeResponse.
 */
#pragma once
// Account records shared over the API.
#include <cstdint>
#include <string>
#include <vector>

#include "models/json.hpp"
#include "util/time.hpp"

namespace models {

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string PasswordHash;  // never written to JSON
  bool MustChangePassword = false;
  util::Time CreatedAt;
};

struct Setting {
  std::string Key;
  std::string Value;
};

struct LoginResponse {
  std::string Token;
  bool MustChangePassword = false;
};

struct MeResponse {
  int64_t ID = 0;
  std::string Username;
  bool MustChangePassword = false;
  util::Time CreatedAt;
  std::vector<Setting> Settings;
};

Json ToJson(const Setting& s);
Json ToJson(const LoginResponse& r);
Json ToJson(const MeResponse& r);
Json ToJson(const std::vector<Setting>& list);

}  // namespace models
