#pragma once
// The UserService: the accounts that may log in to the editor.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/schema_user.h"
#include "pkg/server/services/refusal.h"

namespace quelta::server {

// Owns the checks and writes of user rows. Password hashes never leave it: every
// user it gives the endpoints has the empty text as its password, and neither a
// hash nor a clear password is logged. bcrypt reads only 72 bytes of a password,
// so longer ones are refused, by their byte length, instead of being cut short.
// Holds no state of its own; shared by every handler thread.
class UserService {
 public:
  explicit UserService(std::shared_ptr<db::Pool> db);

  Outcome<std::vector<db::SchemaUser>> List();
  // Refusals: a short user name, a password of the wrong length, the name taken,
  // the write failing.
  Outcome<db::SchemaUser> Create(const db::SchemaUser& posted);
  Outcome<db::SchemaUser> Get(const db::Uuid& id);
  // Takes name, e-mail and user name of `posted`, and its password when one is
  // given (hashed). Refusals: no such user, the name taken or short, a password of
  // the wrong length, the write failing.
  Outcome<db::SchemaUser> Update(const db::Uuid& id, const db::SchemaUser& posted);
  // Deletes user `id` unless it is `self`: 404 when no row was deleted.
  Outcome<void> Delete(const db::Uuid& id, const db::Uuid& self);

  // ---- Log-in (with the password hash) ----

  // The user named `username` / with `id` (only `columns` when given).
  Result<db::SchemaUser> FindForLogin(std::string_view username);
  Result<db::SchemaUser> Find(std::string_view id, const std::vector<std::string>& columns = {});
  // Stamps last_login_at with the user's LastLoginAt; a failure is ignored.
  void StampLogin(db::SchemaUser& user);

 private:
  const std::shared_ptr<db::Pool> db_;
};

}  // namespace quelta::server
