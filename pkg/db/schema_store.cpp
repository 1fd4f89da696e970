/*
 * Keeps key-value items in the store table and hides expired ones from the reads. An item whose
 * time has passed is gone for readers at once, while its row stays until it is deleted or
 * overwritten. StoreKeysLive and CountStorePrefixes also leave out the reserved prefixes, passed
 * to the database as one array parameter.
 */
#include "pkg/db/schema_store.h"

#include <algorithm>
#include <limits>

#include "pkg/db/stamp.h"
#include "pkg/utils/store_prefixes.h"

namespace quelta::db {
namespace {

// Builds a PostgreSQL array literal such as {a,b}. Prefixes go in unquoted, so the reserved list
// must hold none with a comma, brace, quote or other character that needs quoting. An empty list
// gives {}, which excludes nothing.
Param ReservedPrefixArray() {
  std::string out = "{";
  for (auto p : utils::kReservedStorePrefixes) {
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
  // An expired row not yet deleted still conflicts, so writing its key again revives it with its
  // old created_at and created_flow_id.
  return h.Exec(
      "INSERT INTO store (prefix, key, val, expires_at, created_flow_id, updated_flow_id) "
      "VALUES ($1, $2, $3, $4, $5, $5) "
      "ON CONFLICT (prefix, key) DO UPDATE SET val = EXCLUDED.val, expires_at = EXCLUDED.expires_at, "
      "updated_at = now(), updated_flow_id = EXCLUDED.updated_flow_id",
      {std::string(prefix), std::string(key), std::string(value_json),
       ColumnCodec<std::optional<utils::TimePoint>>::Write(expires_at), flow_id.ToString()});
}

Result<SchemaStore> StoreGetLive(Handle& h, std::string_view prefix, std::string_view key) {
  // An item expiring exactly at now() is gone, which matches the <= of DeleteExpiredStoreItems.
  // now() is the start of the current transaction, so it stands still within one.
  return First<SchemaStore>(h, "WHERE prefix = $1 AND key = $2 AND (expires_at IS NULL OR expires_at > now())",
                            {std::string(prefix), std::string(key)});
}

Result<std::vector<std::string>> StoreKeysLive(Handle& h, std::string_view prefix, std::int64_t limit) {
  // PostgreSQL refuses a negative LIMIT, so -5 becomes 0 and gives no keys.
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

Result<std::vector<StorePrefixCount>> CountStorePrefixes(Handle& h) {
  // The cast narrows the bigint of count(*) to the int that Items holds.
  auto rows = h.Query(
      "SELECT prefix, count(*)::int AS items FROM store WHERE NOT (prefix = ANY($1::text[])) "
      "AND (expires_at IS NULL OR expires_at > now()) GROUP BY prefix ORDER BY prefix ASC",
      {ReservedPrefixArray()});
  if (!rows) return std::unexpected(rows.error());
  return ReadRecords<StorePrefixCount>(*rows);
}

std::string StoreKeyPattern(std::string_view key) {
  // "user*" becomes "user%"; a filter without "*", "%" or "_" matches just the whole key.
  std::string pattern(key.empty() ? "*" : key);
  std::replace(pattern.begin(), pattern.end(), '*', '%');
  return pattern;
}

// The left joins keep items whose flow is absent; an inner join would drop them from the list.
Result<std::vector<StoreItemRow>> ListStoreItems(Handle& h, std::string_view prefix, std::string_view pattern,
                                                 std::int64_t page) {
  page = std::max<std::int64_t>(page, 1);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The division tests for overflow before multiplying. Page 3 gives offset 60; a page too large
  // for the product gives the highest offset, which lies past the last row.
  const std::int64_t offset = page - 1 > max / kStoreItemPageSize ? max : (page - 1) * kStoreItemPageSize;
  // ESCAPE '' makes the backslash an ordinary character: a pattern ending in one
  // would otherwise be refused by the database.
  auto rows = h.Query(
      "SELECT s.id, s.prefix, s.key, s.expires_at, s.created_at, s.updated_at, "
      "COALESCE(s.created_flow_id::text, '') AS created_flow_id, COALESCE(cf.name, '') AS created_flow_name, "
      "COALESCE(s.updated_flow_id::text, '') AS updated_flow_id, COALESCE(uf.name, '') AS updated_flow_name "
      "FROM store s LEFT JOIN flow cf ON cf.id = s.created_flow_id LEFT JOIN flow uf ON uf.id = s.updated_flow_id "
      "WHERE s.prefix = $1 AND s.key ILIKE $2 ESCAPE '' AND (s.expires_at IS NULL OR s.expires_at > now()) "
      "ORDER BY s.key ASC LIMIT $3 OFFSET $4",
      {std::string(prefix), std::string(pattern), std::to_string(kStoreItemPageSize), std::to_string(offset)});
  if (!rows) return std::unexpected(rows.error());
  return ReadRecords<StoreItemRow>(*rows);
}

Result<SchemaStore> StoreGetLiveById(Handle& h, const Uuid& id) {
  return First<SchemaStore>(h, "WHERE id = $1 AND (expires_at IS NULL OR expires_at > now())", {id.ToString()});
}

}  // namespace quelta::db
