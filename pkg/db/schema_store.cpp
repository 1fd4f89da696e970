#include "pkg/db/schema_store.h"

#include "pkg/db/stamp.h"

namespace quelta::db {
namespace {

Param ReservedPrefixArray() {
  std::string out = "{";
  for (auto p : kReservedStorePrefixes) {
    if (out.size() > 1) out += ',';
    out += p;
  }
  return out + "}";
}

}  // namespace

Result<void> BeforeUpdate(Handle&, SchemaStore& item) {
  item.UpdatedAt = Now();
  return {};
}

Result<std::int64_t> StoreUpsert(Handle& h, std::string_view prefix, std::string_view key,
                                 std::string_view value_json, const std::optional<utils::TimePoint>& expires_at,
                                 const Uuid& flow_id) {
  return h.Exec(
      "INSERT INTO store (prefix, key, val, expires_at, created_flow_id, updated_flow_id) "
      "VALUES ($1, $2, $3, $4, $5, $5) "
      "ON CONFLICT (prefix, key) DO UPDATE SET val = EXCLUDED.val, expires_at = EXCLUDED.expires_at, "
      "updated_at = now(), updated_flow_id = EXCLUDED.updated_flow_id",
      {std::string(prefix), std::string(key), std::string(value_json),
       ColumnCodec<std::optional<utils::TimePoint>>::Write(expires_at), flow_id.ToString()});
}

Result<SchemaStore> StoreGetLive(Handle& h, std::string_view prefix, std::string_view key) {
  return First<SchemaStore>(h, "WHERE prefix = $1 AND key = $2 AND (expires_at IS NULL OR expires_at > now())",
                            {std::string(prefix), std::string(key)});
}

Result<std::vector<std::string>> StoreKeysLive(Handle& h, std::string_view prefix, std::int64_t limit) {
  auto rows = h.Query(
      "SELECT key FROM store WHERE prefix = $1 AND NOT (prefix = ANY($2::text[])) "
      "AND (expires_at IS NULL OR expires_at > now()) ORDER BY key ASC LIMIT $3",
      {std::string(prefix), ReservedPrefixArray(), std::to_string(limit < 0 ? 0 : limit)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> keys;
  for (const auto& row : rows->values) keys.push_back(row[0].value_or(""));
  return keys;
}

Result<std::int64_t> StoreDelete(Handle& h, std::string_view prefix, std::string_view key) {
  return h.Exec("DELETE FROM store WHERE prefix = $1 AND key = $2", {std::string(prefix), std::string(key)});
}

Result<std::int64_t> DeleteExpiredStoreItems(Handle& h) {
  return h.Exec("DELETE FROM store WHERE expires_at IS NOT NULL AND expires_at <= now()");
}

}  // namespace quelta::db
