/*
 * Stores and looks up the accounts in `users`. A password is clear text only until BeforeCreate
 * replaces it with its hash; updates write the member as it stands, so a changed password must
 * already be hashed when it reaches UpdateUserAccount.
 */
#include "pkg/db/schema_user.h"

#include "pkg/db/stamp.h"
#include "pkg/utils/bcrypt.h"

namespace quelta::db {

Result<void> BeforeCreate(Handle&, SchemaUser& user) {
  if (user.Password.empty()) return Fail("cannot create a user with an empty password");
  auto hash = utils::HashPassword(user.Password, utils::kBcryptCost);
  if (!hash) return Fail("failed to hash password for new user", hash.error());
  // The caller's own record now holds the hash, so running this hook on it again would hash the
  // hash.
  user.Password = std::move(*hash);
  return {};
}

Result<void> BeforeUpdate(Handle&, SchemaUser& user) {
  // UpdateUserAccount writes the password back, so hashing here would spoil an unchanged one.
  user.UpdatedAt = Now();
  return {};
}

Result<SchemaUser> FindUserByUsername(Handle& h, std::string_view username) {
  return First<SchemaUser>(h, "WHERE \"username\" = $1", {std::string(username)});
}

Result<SchemaUser> FindUserById(Handle& h, std::string_view id) { return FindById<SchemaUser>(h, id); }

Result<std::int64_t> CountUsers(Handle& h) {
  return QueryInt(h, "SELECT count(*) FROM users");
}

Result<std::vector<SchemaUser>> ListUsers(Handle& h) { return Find<SchemaUser>(h, "ORDER BY username ASC"); }

Result<bool> UsernameTaken(Handle& h, std::string_view username, const Uuid& except) {
  auto n = QueryInt(h, "SELECT count(*) FROM users WHERE username = $1 AND id <> $2",
                    {std::string(username), except.ToString()});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<std::int64_t> UpdateUserAccount(Handle& h, SchemaUser& user) {
  return Update(h, user, UpdateColumns::Listed({"username", "name", "email", "password"}));
}

Result<std::int64_t> DeleteUserUnlessSelf(Handle& h, const Uuid& id, const Uuid& self) {
  // A result of 0 does not tell whether the user was missing or was `self`.
  return DeleteWhere<SchemaUser>(h, "WHERE id = $1 AND id <> $2", {id.ToString(), self.ToString()});
}

Result<std::int64_t> TouchUserLastLogin(Handle& h, SchemaUser& user) {
  user.LastLoginAt = Now();
  // Lists only the login time, so a stale `user` does not overwrite account columns edited
  // meanwhile.
  return Update(h, user, UpdateColumns::Listed({"last_login_at"}));
}

}  // namespace quelta::db
