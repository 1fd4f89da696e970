#pragma once
// Table `users`: the accounts that may log in to the admin API.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/db/handle.h"
#include "pkg/db/json_form.h"
#include "pkg/db/record.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/times.h"

namespace quelta::db {

// One user row. A plain value; copies may go to other threads.
struct SchemaUser {
  Uuid Id;
  std::string Username;
  // The bcrypt hash once stored; the create hook turns a clear password into it.
  std::string Password;
  std::string Name;
  std::string Email;
  utils::TimePoint LastLoginAt;  // zero when never logged in
  utils::TimePoint CreatedAt;
  utils::TimePoint UpdatedAt;

  static constexpr std::string_view TableName() { return "users"; }
  static constexpr auto DbColumns() {
    return std::tuple{Col("id", &SchemaUser::Id, kHasDefault),
                      Col("username", &SchemaUser::Username),
                      Col("password", &SchemaUser::Password),
                      Col("name", &SchemaUser::Name, kDefaultNull),
                      Col("email", &SchemaUser::Email, kDefaultNull),
                      Col("last_login_at", &SchemaUser::LastLoginAt, kDefaultNull),
                      Col("created_at", &SchemaUser::CreatedAt, kHasDefault),
                      Col("updated_at", &SchemaUser::UpdatedAt, kHasDefault)};
  }
  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("id", &SchemaUser::Id),
                      utils::Field("username", &SchemaUser::Username),
                      utils::Field("password", &SchemaUser::Password),
                      utils::Field("name", &SchemaUser::Name),
                      utils::Field("email", &SchemaUser::Email),
                      utils::Field("last_login_at", &SchemaUser::LastLoginAt),
                      utils::Field("created_at", &SchemaUser::CreatedAt),
                      utils::Field("updated_at", &SchemaUser::UpdatedAt)};
  }
};

// Refuses an empty password with "cannot create a user with an empty password";
// otherwise replaces it by its bcrypt hash (cost 14). A password bcrypt refuses
// (over 72 bytes) gives "failed to hash password for new user: %s".
Result<void> BeforeCreate(Handle& h, SchemaUser& user);
// Stamps UpdatedAt; the password is not hashed again.
Result<void> BeforeUpdate(Handle& h, SchemaUser& user);

// The user whose username equals `username` exactly; "record not found" when none.
Result<SchemaUser> FindUserByUsername(Handle& h, std::string_view username);
// The user with id `id` (a text; one that is no UUID is refused by the database).
Result<SchemaUser> FindUserById(Handle& h, std::string_view id);
// The number of rows of `users`.
Result<std::int64_t> CountUsers(Handle& h);
// Sets last_login_at to now through the update hook (which stamps updated_at).
Result<std::int64_t> TouchUserLastLogin(Handle& h, SchemaUser& user);

// Every user, by username.
Result<std::vector<SchemaUser>> ListUsers(Handle& h);
// Whether a user other than `except` (the zero UUID: any user) has this username.
Result<bool> UsernameTaken(Handle& h, std::string_view username, const Uuid& except);
// Writes username, name, e-mail and password of `user` to its row through the update
// hook (which stamps updated_at); gives the rows changed.
Result<std::int64_t> UpdateUserAccount(Handle& h, SchemaUser& user);
// Deletes the user `id` unless it is `self`, both in one condition, so the caller's
// own row is never deleted; gives the rows deleted.
Result<std::int64_t> DeleteUserUnlessSelf(Handle& h, const Uuid& id, const Uuid& self);

}  // namespace quelta::db
