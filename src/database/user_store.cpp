/*
 * Reads and updates rows of the users table. Each call leases a connection from the pool under the
 * caller's deadline and prepares its SQL through that connection's statement cache. The lease is
 * declared before the statement, so the statement is destroyed first and the connection goes back
 * to the pool only after it.
 */
#include "database/user_store.hpp"

namespace database {

static constexpr std::string_view kFindByUsernameSQL =
    "SELECT id, username, password_hash, must_change_password, created_at FROM users "
    "WHERE username = ?";

std::optional<models::User> UserStore::FindByUsername(const util::Deadline& d,
                                                      std::string_view username) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kFindByUsernameSQL);
  st.Bind(username);
  // No row means no such account; only the first row is read.
  if (!st.Step()) return std::nullopt;
  models::User u;
  u.ID = st.Int64(0);
  u.Username = st.Text(1);
  u.PasswordHash = st.Text(2);
  // Only a stored value of exactly 1 counts as true.
  u.MustChangePassword = st.Int64(3) == 1;
  // A created_at value in no known time form makes the whole lookup throw instead of returning the
  // row.
  u.CreatedAt = st.Time(4);
  return u;
}

static constexpr std::string_view kFindByIDSQL =
    "SELECT id, username, must_change_password, created_at FROM users WHERE id = ?";

std::optional<models::User> UserStore::FindByID(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kFindByIDSQL);
  st.Bind(id);
  if (!st.Step()) return std::nullopt;
  models::User u;
  u.ID = st.Int64(0);
  u.Username = st.Text(1);
  u.MustChangePassword = st.Int64(2) == 1;
  u.CreatedAt = st.Time(3);
  return u;
}

static constexpr std::string_view kPasswordHashSQL = "SELECT password_hash FROM users WHERE id = ?";

std::optional<std::string> UserStore::PasswordHash(const util::Deadline& d, int64_t id) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kPasswordHashSQL);
  st.Bind(id);
  if (!st.Step()) return std::nullopt;
  return st.Text(0);
}

static constexpr std::string_view kUpdatePasswordSQL =
    "UPDATE users SET password_hash = ?, must_change_password = 0 WHERE id = ?";

void UserStore::UpdatePassword(const util::Deadline& d, int64_t id, std::string_view hash) {
  auto c = pool_->Acquire(d);
  // The changed-row count is ignored, so an unknown id changes nothing and raises no error.
  c->Exec(kUpdatePasswordSQL, hash, id);
}

}  // namespace database
