// Log-in of admin users, the bearer-token check of the admin API and the token
// refresh.

#include <chrono>
#include <memory>
#include <string>

#include "pkg/db/schema_user.h"
#include "pkg/httpserver/request.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/admin/session_token.h"
#include "pkg/utils/bcrypt.h"
#include "pkg/utils/log.h"

namespace quelta::server {

namespace {

// A bcrypt hash of a throw-away password at the cost users are stored with: an
// unknown user name is checked against it, so that it costs as much time as a
// wrong password and log-in timing reveals no user names.
constexpr std::string_view kDummyHash = "$2a$14$abcdefghijklmnopqrstuu.7ZX2tQzmwxCKqdMK7i4TdF59/zPhoi";

std::shared_ptr<Json::object_t> EventData(std::initializer_list<std::pair<const std::string, Json>> items) {
  return std::make_shared<Json::object_t>(items);
}

std::string ExpiryText(utils::TimePoint t) {
  return utils::FormatTime(std::chrono::time_point_cast<std::chrono::seconds>(t), 0);
}

// Issues a new token for `user`, stamps last_login_at and answers {"id",
// "username", "token"}; gives the expiry, or nothing when it answered 500.
std::optional<utils::TimePoint> IssueToken(RouteServices& s, db::SchemaUser& user, httpserver::Response& res) {
  const utils::TimePoint now = s.Clock.Now();
  const utils::TimePoint expires = now + TokenLifetime(s.Opts.JwtExpiry);
  auto token = SignSessionToken(user.Id.ToString(), now, expires, s.Opts.JwtSigningSecretBytes);
  if (!token) {
    log::Error("could not generate token", {log::Err(token.error())});
    SendApiError(res, 500, "could not generate token");
    return std::nullopt;
  }
  user.LastLoginAt = now;
  s.Users.StampLogin(user);
  SendJsonValue(res, 200, Json{{"id", user.Id.ToString()}, {"username", user.Username}, {"token", *token}});
  return expires;
}

}  // namespace

void handleRouteAuthenticate(RouteServices& s, httpserver::Context& c) {
  const std::string ip = c.request.client_ip;
  auto body = ReadBody(c.request);
  if (!body) return SendJsonString(c.response, 401, body.error().message);
  std::string username, password;
  if (body->is_object()) {
    if (auto u = body->find("username"); u != body->end() && u->is_string()) username = u->get<std::string>();
    if (auto p = body->find("password"); p != body->end() && p->is_string()) password = p->get<std::string>();
  }
  if (username.empty() || password.empty())
    return SendApiError(c.response, 401, "no username and/or password provided");
  // A locked pair is answered before any look-up or hash: guessing costs the
  // server nothing while locked, and unknown user names are locked alike.
  if (auto wait = s.LogIns.Locked(username, ip, s.Clock.Now())) {
    c.response.SetHeader("Retry-After", std::to_string(wait->count()));
    return SendApiError(c.response, 429, "too many failed log-in attempts, try again later");
  }

  auto user = s.Users.FindForLogin(username);
  if (!user && db::IsUnavailable(user.error())) return SendDatabaseUnavailable(c.response);
  if (!user) {
    (void)utils::CheckPasswordHash(password, kDummyHash);
    s.LogIns.Failed(username, ip, s.Clock.Now());
    log::Info("auth.failed", {{"username", username}, {"reason", "invalid username"}, {"ip", ip}});
    s.Events.SysEventP("auth.error", EventData({{"username", username}, {"ip", ip}, {"reason", "invalid username"}}));
    return SendApiError(c.response, 401, "authentication failed");
  }
  if (!utils::CheckPasswordHash(password, user->Password)) {
    s.LogIns.Failed(username, ip, s.Clock.Now());
    log::Info("auth.failed", {{"username", username}, {"reason", "invalid password"}, {"ip", ip}});
    s.Events.SysEventP("auth.error", EventData({{"username", user->Username}, {"ip", ip}, {"reason", "invalid password"}}));
    return SendApiError(c.response, 401, "authentication failed");
  }
  s.LogIns.Succeeded(username, ip);
  auto expires = IssueToken(s, *user, c.response);
  if (!expires) return;
  log::Info("auth.ok", {{"username", user->Username}, {"ip", ip}});
  s.Events.SysEventP("auth.ok", EventData({{"username", user->Username}, {"ip", ip}, {"exp", ExpiryText(*expires)}}));
}

void handleBearerCheck(RouteServices& s, httpserver::Context& c) {
  auto header = c.request.Header("Authorization");
  if (!header || header->size() <= 7 || !httpserver::EqualsIgnoreCase(header->substr(0, 6), "Bearer"))
    return SendApiError(c.response, 401, "Unauthorized: missing or malformed JWT");
  std::string token(httpserver::TrimBlanks(header->substr(6)));
  auto uid = VerifySessionToken(token, s.Clock.Now(), s.Opts.JwtSigningSecretBytes);
  if (!uid) return SendApiError(c.response, 401, "Unauthorized: " + uid.error().message);
  c.SetLocal("token", token);

  auto user = s.Users.Find(*uid, {"id"});
  if (!user && db::IsUnavailable(user.error())) return SendDatabaseUnavailable(c.response);
  if (!user) return SendApiError(c.response, 401, "authentication failed");
  c.SetLocal("uid", user->Id);
  c.Next();
}

void handleRouteTokenRefresh(RouteServices& s, httpserver::Context& c) {
  const std::string ip = c.request.client_ip;
  const db::Uuid* uid = c.LocalAs<db::Uuid>("uid");
  if (!uid) return SendApiError(c.response, 401, "Unauthorized");
  auto user = s.Users.Find(uid->ToString());
  if (!user && db::IsUnavailable(user.error())) return SendDatabaseUnavailable(c.response);
  if (!user) return SendApiError(c.response, 401, "Unauthorized");
  auto expires = IssueToken(s, *user, c.response);
  if (!expires) return;
  log::Info("auth.refresh", {{"username", user->Username}, {"ip", ip}});
  s.Events.SysEventP("auth.renew", EventData({{"username", user->Username}, {"ip", ip}, {"exp", ExpiryText(*expires)}}));
}

}  // namespace quelta::server
