// The server variables that flows read. The value of a secret variable is masked
// in every answer, and the mask posted back on update keeps the stored value.
// With the secret_variables_key setting, secret values are stored sealed and only
// the flow runs' variable read opens them. Every write that reached the table
// drops the cached variables map, so the next run reads the new values; a write
// that was refused drops nothing.

#include "pkg/db/schema_variables.h"
#include "pkg/server/admin/routes.h"
#include "pkg/server/api/records.h"

namespace quelta::server {

namespace {

// What every answer shows as the value of a secret variable.
constexpr std::string_view kSecretMask = "*******";

void SendVariable(httpserver::Response& res, int status, db::SchemaVariables v) {
  if (v.IsSecret) v.Value = kSecretMask;
  SendRecord(res, status, v);
}

// The answer to a write the database refused: a race on the unique key reads as
// the duplicate it is; any other refusal is logged, not shown.
void SendRefusedWrite(httpserver::Response& res, const Error& err) {
  if (db::IsUniqueViolation(err)) return SendApiError(res, 422, "A variable with this key already exists");
  QueryFailure("[vars] write", err);
  SendApiError(res, 422, "Failed to save variable");
}

// The stored value a variable gets on update, by the secret flags of the stored
// and the posted record: only a save that keeps the flag takes the posted value
// (for a secret, unless it is the mask). A secret turned non-secret is opened, so
// that a non-secret value is always stored in clear.
Result<std::string> UpdatedValue(const db::SchemaVariables& stored, const db::SchemaVariables& posted,
                                 std::string_view key) {
  if (stored.IsSecret && posted.IsSecret) return posted.Value == kSecretMask ? stored.Value : posted.Value;
  if (!stored.IsSecret && !posted.IsSecret) return posted.Value;
  if (stored.IsSecret) return db::ClearValue(stored, key);
  return stored.Value;
}

}  // namespace

void handleRouteVarList(RouteServices& s, httpserver::Context& c) {
  auto vars = db::ListVariables(*s.Db);
  if (!vars) {
    QueryFailure("[vars] list", vars.error());
    return SendApiError(c.response, 500, "Failed to list variables");
  }
  for (auto& v : *vars)
    if (v.IsSecret) v.Value = kSecretMask;
  SendRecordList(c.response, 200, *vars);
}

void handleRouteVarCreate(RouteServices& s, httpserver::Context& c) {
  auto rec = ReadRecordBody<db::SchemaVariables>(c.request);
  if (!rec) return SendJsonString(c.response, 503, rec.error().message);
  auto taken = db::VariableKeyTaken(*s.Db, rec->Key, db::Uuid{});
  if (!taken) {
    QueryFailure("[vars] key check", taken.error());
    return SendApiError(c.response, 500, "Failed to save variable");
  }
  if (*taken) return SendApiError(c.response, 422, "A variable with this key already exists");
  if (auto ok = rec->validateKey(); !ok) return SendApiError(c.response, 422, ok.error().message);
  if (auto ok = db::SealSecretValue(*rec, s.Opts.SecretVariablesKeyBytes); !ok)
    return SendApiError(c.response, 500, ok.error().message);
  if (auto ok = s.Store.WriteVars([&] { return db::Create(*s.Db, *rec); }); !ok)
    return SendRefusedWrite(c.response, ok.error());
  SendVariable(c.response, 201, std::move(*rec));
}

void handleRouteVarGet(RouteServices& s, httpserver::Context& c) {
  auto id = PathId(c);
  if (!id) return SendApiError(c.response, 404, "Not found");
  auto v = db::FindById<db::SchemaVariables>(*s.Db, id->ToString());
  if (!v && db::IsNotFound(v.error())) return SendApiError(c.response, 404, "Not found");
  if (!v) {
    QueryFailure("[vars] get", v.error());
    return SendApiError(c.response, 500, "Failed to fetch variable");
  }
  SendVariable(c.response, 200, std::move(*v));
}

void handleRouteVarUpdate(RouteServices& s, httpserver::Context& c) {
  auto posted = ReadRecordBody<db::SchemaVariables>(c.request);
  if (!posted) return SendApiError(c.response, 422, "Invalid input");
  auto id = PathId(c);
  if (!id) return SendApiError(c.response, 404, "Not found");
  auto stored = db::FindById<db::SchemaVariables>(*s.Db, id->ToString());
  if (!stored && db::IsNotFound(stored.error())) return SendApiError(c.response, 404, "Not found");
  if (!stored) {
    QueryFailure("[vars] update", stored.error());
    return SendApiError(c.response, 500, "Failed to fetch variable");
  }
  // The key is compared with every variable but the one being updated (the path's).
  auto taken = db::VariableKeyTaken(*s.Db, posted->Key, *id);
  if (!taken) {
    QueryFailure("[vars] key check", taken.error());
    return SendApiError(c.response, 500, "Failed to save variable");
  }
  if (*taken) return SendApiError(c.response, 422, "A variable with this key already exists");

  const std::string& key = s.Opts.SecretVariablesKeyBytes;
  auto value = UpdatedValue(*stored, *posted, key);
  if (!value) return SendApiError(c.response, 500, value.error().message);
  stored->Key = posted->Key;
  stored->Description = posted->Description;
  stored->Value = std::move(*value);
  stored->IsSecret = posted->IsSecret;
  if (auto ok = stored->validateKey(); !ok) return SendApiError(c.response, 422, ok.error().message);
  if (auto ok = db::SealSecretValue(*stored, key); !ok) return SendApiError(c.response, 500, ok.error().message);
  auto n = s.Store.WriteVars([&] { return db::Update(*s.Db, *stored, db::UpdateColumns::All()); });
  if (!n) return SendRefusedWrite(c.response, n.error());
  if (*n != 1) return SendApiError(c.response, 404, "Not found");
  SendVariable(c.response, 200, std::move(*stored));
}

void handleRouteVarDelete(RouteServices& s, httpserver::Context& c) {
  auto id = PathId(c);
  if (!id) return c.response.SendStatus(404);
  auto n = s.Store.WriteVars([&] { return db::DeleteById<db::SchemaVariables>(*s.Db, id->ToString()); });
  if (!n) {
    QueryFailure("[vars] delete", n.error());
    return c.response.SendStatus(500);
  }
  if (*n != 1) return c.response.SendStatus(404);
  c.response.SendStatus(200);
}

}  // namespace quelta::server
