#include "pkg/server/services/variables.h"

#include "pkg/db/record.h"

namespace quelta::server {

namespace {

// The words of the variable endpoints' answers.
namespace variable_words {
constexpr std::string_view kKeyTaken = "A variable with this key already exists";
constexpr std::string_view kSaveFailed = "Failed to save variable";
constexpr std::string_view kListFailed = "Failed to list variables";
constexpr std::string_view kFetchFailed = "Failed to fetch variable";
constexpr std::string_view kNotFound = "Not found";
}  // namespace variable_words

// What every answer shows as the value of a secret variable.
constexpr std::string_view kSecretMask = "*******";

db::SchemaVariables Masked(db::SchemaVariables v) {
  if (v.IsSecret) v.Value = kSecretMask;
  return v;
}

// A write the database refused: a race on the unique key reads as the duplicate
// it is; any other refusal is logged, not shown.
std::unexpected<Refusal> RefuseVariableWrite(const Error& err) {
  if (db::IsUniqueViolation(err)) return Refuse(422, variable_words::kKeyTaken);
  return RefuseWith(422, variable_words::kSaveFailed, "[vars] write", err);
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

VariableService::VariableService(std::shared_ptr<db::Pool> db, StoreCache& store, std::string secretKey)
    : db_(std::move(db)), store_(store), secretKey_(std::move(secretKey)) {}

Outcome<std::vector<db::SchemaVariables>> VariableService::List() {
  auto vars = db::ListVariables(*db_);
  if (!vars) return RefuseWith(500, variable_words::kListFailed, "[vars] list", vars.error());
  for (auto& v : *vars) v = Masked(std::move(v));
  return std::move(*vars);
}

Outcome<db::SchemaVariables> VariableService::Create(db::SchemaVariables rec) {
  auto taken = db::VariableKeyTaken(*db_, rec.Key, db::Uuid{});
  if (!taken) return RefuseWith(500, variable_words::kSaveFailed, "[vars] key check", taken.error());
  if (*taken) return Refuse(422, variable_words::kKeyTaken);
  if (auto ok = rec.validateKey(); !ok) return Refuse(422, ok.error().message);
  if (auto ok = db::SealSecretValue(rec, secretKey_); !ok) return Refuse(500, ok.error().message);
  if (auto ok = store_.WriteVars([&] { return db::Create(*db_, rec); }); !ok) return RefuseVariableWrite(ok.error());
  return Masked(std::move(rec));
}

Outcome<db::SchemaVariables> VariableService::Get(const db::Uuid& id) {
  auto v = db::FindById<db::SchemaVariables>(*db_, id.ToString());
  if (!v && db::IsNotFound(v.error())) return Refuse(404, variable_words::kNotFound);
  if (!v) return RefuseWith(500, variable_words::kFetchFailed, "[vars] get", v.error());
  return Masked(std::move(*v));
}

Outcome<db::SchemaVariables> VariableService::Update(const db::Uuid& id, const db::SchemaVariables& posted) {
  auto stored = db::FindById<db::SchemaVariables>(*db_, id.ToString());
  if (!stored && db::IsNotFound(stored.error())) return Refuse(404, variable_words::kNotFound);
  if (!stored) return RefuseWith(500, variable_words::kFetchFailed, "[vars] update", stored.error());
  // The key is compared with every variable but the one being updated (the path's).
  auto taken = db::VariableKeyTaken(*db_, posted.Key, id);
  if (!taken) return RefuseWith(500, variable_words::kSaveFailed, "[vars] key check", taken.error());
  if (*taken) return Refuse(422, variable_words::kKeyTaken);

  auto value = UpdatedValue(*stored, posted, secretKey_);
  if (!value) return Refuse(500, value.error().message);
  stored->Key = posted.Key;
  stored->Description = posted.Description;
  stored->Value = std::move(*value);
  stored->IsSecret = posted.IsSecret;
  if (auto ok = stored->validateKey(); !ok) return Refuse(422, ok.error().message);
  if (auto ok = db::SealSecretValue(*stored, secretKey_); !ok) return Refuse(500, ok.error().message);
  auto n = store_.WriteVars([&] { return db::Update(*db_, *stored, db::UpdateColumns::All()); });
  if (!n) return RefuseVariableWrite(n.error());
  if (*n != 1) return Refuse(404, variable_words::kNotFound);
  return Masked(std::move(*stored));
}

Outcome<void> VariableService::Delete(const db::Uuid& id) {
  auto n = store_.WriteVars([&] { return db::DeleteById<db::SchemaVariables>(*db_, id.ToString()); });
  if (!n) {
    QueryFailure("[vars] delete", n.error());  // logged only
    return Refuse(500, "", RefusalForm::kStatusOnly);
  }
  if (*n != 1) return Refuse(404, "", RefusalForm::kStatusOnly);
  return {};
}

}  // namespace quelta::server
