// The accounts that may log in to the editor. Password hashes never leave the
// server: "password" is the empty text in every answer, and neither a hash nor a
// clear password is logged. bcrypt reads only 72 bytes of a password, so longer
// ones are refused here, by their byte length, instead of being cut short.

#include "pkg/db/schema_user.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"
#include "pkg/utils/bcrypt.h"
#include "pkg/utils/log.h"

namespace quelta::server {

namespace {

constexpr size_t kMinUsernameBytes = 5;
constexpr size_t kMinPasswordBytes = 5;
constexpr size_t kMaxPasswordBytes = 255;

bool PasswordLengthRefused(const std::string& password) {
  return password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes;
}

// Answers the user without its password hash.
void SendUser(httpserver::Response& res, int status, db::SchemaUser user) {
  user.Password.clear();
  SendRecord(res, status, user);
}

}  // namespace

void handleRouteUserList(RouteServices& s, httpserver::Context& c) {
  auto users = db::ListUsers(*s.Db);
  if (!users) {
    QueryFailure("[users] list", users.error());
    return SendApiError(c.response, 500, "Failed to list users");
  }
  for (auto& u : *users) u.Password.clear();
  SendRecordList(c.response, 200, *users);
}

void handleRouteUserCreate(RouteServices& s, httpserver::Context& c) {
  auto body = ReadRecordBody<db::SchemaUser>(c.request);
  if (!body) return SendJsonString(c.response, 503, body.error().message);
  if (body->Username.size() < kMinUsernameBytes)
    return SendApiError(c.response, 422, "Username requires >= 5 characters");
  if (PasswordLengthRefused(body->Password)) return SendApiError(c.response, 422, "Password requires 5-255 characters");
  auto taken = db::UsernameTaken(*s.Db, body->Username, body->Id);
  if (taken && *taken) return SendApiError(c.response, 422, "username already exists");
  if (!taken) {
    QueryFailure("[users] create", taken.error());
    return SendApiError(c.response, 500, "Failed to add user");
  }
  if (body->Password.size() > utils::kBcryptMaxPasswordBytes) return SendApiError(c.response, 500, "Failed to add user");

  db::SchemaUser user{.Username = body->Username, .Password = body->Password, .Name = body->Name, .Email = body->Email};
  if (auto ok = db::Create(*s.Db, user); !ok) {
    QueryFailure("[users] create", ok.error());
    return SendApiError(c.response, 500, "Failed to add user");
  }
  SendUser(c.response, 201, std::move(user));
}

void handleRouteUserGet(RouteServices& s, httpserver::Context& c) {
  auto id = PathId(c);
  if (!id) return SendApiError(c.response, 404, "Not found");
  auto user = db::FindById<db::SchemaUser>(*s.Db, id->ToString());
  if (!user && db::IsNotFound(user.error())) return SendApiError(c.response, 404, "Not found");
  if (!user) {
    QueryFailure("[users] get", user.error());
    return SendApiError(c.response, 500, "Failed to fetch user");
  }
  SendUser(c.response, 200, std::move(*user));
}

void handleRouteUserUpdate(RouteServices& s, httpserver::Context& c) {
  auto body = ReadRecordBody<db::SchemaUser>(c.request);
  if (!body) return SendApiError(c.response, 422, "Invalid input");
  auto id = PathId(c);
  if (!id) return SendApiError(c.response, 404, "Not found");
  auto stored = db::FindById<db::SchemaUser>(*s.Db, id->ToString());
  if (!stored && db::IsNotFound(stored.error())) return SendApiError(c.response, 404, "Not found");
  if (!stored) {
    QueryFailure("[users] update", stored.error());
    return SendApiError(c.response, 500, "User update failed");
  }
  // The name is compared with every user but the one being updated (the path's).
  auto taken = db::UsernameTaken(*s.Db, body->Username, *id);
  if (!taken) {
    QueryFailure("[users] update", taken.error());
    return SendApiError(c.response, 500, "User update failed");
  }
  if (*taken) return SendApiError(c.response, 422, "username already exists");
  if (body->Username.size() < kMinUsernameBytes)
    return SendApiError(c.response, 422, "Username requires >= 5 characters");

  stored->Username = body->Username;
  stored->Name = body->Name;
  stored->Email = body->Email;
  if (!body->Password.empty()) {
    if (PasswordLengthRefused(body->Password))
      return SendApiError(c.response, 422, "Password requires 5-255 characters");
    auto hash = body->Password.size() > utils::kBcryptMaxPasswordBytes
                    ? Result<std::string>(Fail("password longer than 72 bytes"))
                    : utils::HashPassword(body->Password, utils::kBcryptCost);
    if (!hash) return SendApiError(c.response, 500, "Could not hash new password");
    stored->Password = std::move(*hash);
  }
  auto n = db::UpdateUserAccount(*s.Db, *stored);
  if (!n) QueryFailure("[users] update", n.error());
  if (!n || *n != 1) return SendApiError(c.response, 500, "User update failed");
  SendUser(c.response, 200, std::move(*stored));
}

void handleRouteUserDelete(RouteServices& s, httpserver::Context& c) {
  const db::Uuid* self = c.LocalAs<db::Uuid>("uid");
  if (!self) return SendApiError(c.response, 400, "failed: could not determine current user context");
  auto id = PathId(c);
  if (id == *self) return SendApiError(c.response, 400, "Cant delete your own user account");
  if (!id) return c.response.SendStatus(404);
  auto n = db::DeleteUserUnlessSelf(*s.Db, *id, *self);
  if (!n) {
    QueryFailure("[users] delete", n.error());
    return c.response.SendStatus(500);
  }
  c.response.SendStatus(*n == 1 ? 200 : 404);
}

}  // namespace quelta::server
