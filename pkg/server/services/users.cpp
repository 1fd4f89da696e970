/*
 * Checks, writes and reads the editor's accounts. Methods that answer endpoints return an Outcome
 * with a ready refusal and blank the password first; the log-in methods return the plain database
 * Result, password hash included, for the log-in code to judge. Create refuses on the posted
 * fields before asking the database, while Update loads the stored row first, changes it in memory
 * and writes it only after every check has passed.
 */
#include "pkg/server/services/users.h"

#include "pkg/db/record.h"
#include "pkg/utils/bcrypt.h"

namespace quelta::server {

namespace {

// The words of the user endpoints' answers.
namespace user_words {
constexpr std::string_view kShortUsername = "Username requires >= 5 characters";
constexpr std::string_view kPasswordLength = "Password requires 5-255 characters";
constexpr std::string_view kUsernameTaken = "username already exists";
constexpr std::string_view kListFailed = "Failed to list users";
constexpr std::string_view kAddFailed = "Failed to add user";
constexpr std::string_view kFetchFailed = "Failed to fetch user";
constexpr std::string_view kUpdateFailed = "User update failed";
constexpr std::string_view kHashFailed = "Could not hash new password";
constexpr std::string_view kNotFound = "Not found";
}  // namespace user_words

// These limits count bytes, not letters: in UTF-8 "ééé" is 6 bytes long and passes the minimum.
constexpr size_t kMinUsernameBytes = 5;
constexpr size_t kMinPasswordBytes = 5;
constexpr size_t kMaxPasswordBytes = 255;

// Both ends are allowed: 5 and 255 bytes pass, 4 and 256 are refused. The tighter bcrypt limit is
// checked separately by the callers.
bool PasswordLengthRefused(const std::string& password) {
  return password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes;
}

// Takes the user by value, so a caller can move its record in and the blanked one comes back.
db::SchemaUser WithoutPassword(db::SchemaUser user) {
  user.Password.clear();
  return user;
}

}  // namespace

UserService::UserService(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}

Outcome<std::vector<db::SchemaUser>> UserService::List() {
  auto users = db::ListUsers(*db_);
  if (!users) return RefuseWith(500, user_words::kListFailed, "[users] list", users.error());
  // Blanked in place before the list leaves the service; a new method that returns users to an
  // endpoint must do the same.
  for (auto& u : *users) u.Password.clear();
  return std::move(*users);
}

Outcome<db::SchemaUser> UserService::Create(const db::SchemaUser& posted) {
  if (posted.Username.size() < kMinUsernameBytes) return Refuse(422, user_words::kShortUsername);
  if (PasswordLengthRefused(posted.Password)) return Refuse(422, user_words::kPasswordLength);
  auto taken = db::UsernameTaken(*db_, posted.Username, posted.Id);
  // The result must hold a value before it is read, so a failed check falls through to the next
  // line.
  if (taken && *taken) return Refuse(422, user_words::kUsernameTaken);
  if (!taken) return RefuseWith(500, user_words::kAddFailed, "[users] create", taken.error());
  // A password of 73 to 255 bytes passes the length check above but is more than bcrypt reads, so
  // it stops here and no row is written.
  if (posted.Password.size() > utils::kBcryptMaxPasswordBytes) return Refuse(500, user_words::kAddFailed);

  // Only these four posted fields are copied, so an id or a log-in time sent in the body does not
  // reach the new row.
  db::SchemaUser user{
      .Username = posted.Username, .Password = posted.Password, .Name = posted.Name, .Email = posted.Email};
  if (auto ok = db::Create(*db_, user); !ok) return RefuseWith(500, user_words::kAddFailed, "[users] create", ok.error());
  return WithoutPassword(std::move(user));
}

Outcome<db::SchemaUser> UserService::Get(const db::Uuid& id) {
  auto user = db::FindById<db::SchemaUser>(*db_, id.ToString());
  if (!user && db::IsNotFound(user.error())) return Refuse(404, user_words::kNotFound);
  if (!user) return RefuseWith(500, user_words::kFetchFailed, "[users] get", user.error());
  return WithoutPassword(std::move(*user));
}

Outcome<db::SchemaUser> UserService::Update(const db::Uuid& id, const db::SchemaUser& posted) {
  auto stored = db::FindById<db::SchemaUser>(*db_, id.ToString());
  if (!stored && db::IsNotFound(stored.error())) return Refuse(404, user_words::kNotFound);
  if (!stored) return RefuseWith(500, user_words::kUpdateFailed, "[users] update", stored.error());
  // The name is compared with every user but the one being updated (the path's).
  auto taken = db::UsernameTaken(*db_, posted.Username, id);
  if (!taken) return RefuseWith(500, user_words::kUpdateFailed, "[users] update", taken.error());
  if (*taken) return Refuse(422, user_words::kUsernameTaken);
  if (posted.Username.size() < kMinUsernameBytes) return Refuse(422, user_words::kShortUsername);

  // Only the loaded copy changes here; a refusal further down leaves the database row as it was.
  stored->Username = posted.Username;
  stored->Name = posted.Name;
  stored->Email = posted.Email;
  // An empty password means "keep the present one": the stored hash stays in the record and is
  // written back unchanged.
  if (!posted.Password.empty()) {
    if (PasswordLengthRefused(posted.Password)) return Refuse(422, user_words::kPasswordLength);
    // Too long a password becomes a failure without calling HashPassword. So 4 bytes get a 422
    // from the check above, 72 bytes are hashed, and 73 bytes end in the 500 below.
    auto hash = posted.Password.size() > utils::kBcryptMaxPasswordBytes
                    ? Result<std::string>(Fail("password longer than 72 bytes"))
                    : utils::HashPassword(posted.Password, utils::kBcryptCost);
    if (!hash) return Refuse(500, user_words::kHashFailed);
    stored->Password = std::move(*hash);
  }
  auto n = db::UpdateUserAccount(*db_, *stored);
  if (!n) return RefuseWith(500, user_words::kUpdateFailed, "[users] update", n.error());
  // The user was loaded above, so any count but 1 means the row did not take the update as
  // expected.
  if (*n != 1) return Refuse(500, user_words::kUpdateFailed);
  return WithoutPassword(std::move(*stored));
}

Outcome<void> UserService::Delete(const db::Uuid& id, const db::Uuid& self) {
  // The caller's own id is left out by the database call itself, so deleting oneself and deleting
  // an unknown user both give a count of 0 and the same 404.
  auto n = db::DeleteUserUnlessSelf(*db_, id, self);
  if (!n) {
    QueryFailure("[users] delete", n.error());  // logged only
    return Refuse(500, "", RefusalForm::kStatusOnly);
  }
  if (*n != 1) return Refuse(404, "", RefusalForm::kStatusOnly);
  return {};
}

// The error is passed on untouched, so the caller can tell an unknown name from a failed read with
// db::IsNotFound.
Result<db::SchemaUser> UserService::FindForLogin(std::string_view username) {
  return db::FindUserByUsername(*db_, username);
}

Result<db::SchemaUser> UserService::Find(std::string_view id, const std::vector<std::string>& columns) {
  return db::FindById<db::SchemaUser>(*db_, id, columns);
}

void UserService::StampLogin(db::SchemaUser& user) {
  (void)db::Update(*db_, user, db::UpdateColumns::Listed({"last_login_at"}));  // a failure is ignored
}

}  // namespace quelta::server
