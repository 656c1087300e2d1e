#pragma once
// The users table: the accounts that sign in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.hpp"
#include "models/user.hpp"
#include "util/deadline.hpp"

namespace database {

class UserStore {
 public:
  explicit UserStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Every field, the hash included, of the account with exactly this name
  // (case-sensitive); nullopt when there is none. Throws Error.
  std::optional<models::User> FindByUsername(const util::Deadline& d, std::string_view username);
  // The account's fields without its hash; nullopt when there is none.
  std::optional<models::User> FindByID(const util::Deadline& d, int64_t id);
  // The account's password hash; nullopt when there is none.
  std::optional<std::string> PasswordHash(const util::Deadline& d, int64_t id);
  // Stores a new hash and clears the must-change flag, in one update.
  void UpdatePassword(const util::Deadline& d, int64_t id, std::string_view hash);

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace database
