// The StoreCache: cached reads of definitions, variables, webhooks and links, the
// record writes that make them stale, and the key-value store backend.

#include "pkg/server/runtime/store_cache.h"

#include <algorithm>

#include "pkg/db/record.h"
#include "pkg/db/schema_store.h"
#include "pkg/db/schema_variables.h"
#include "pkg/db/uuid.h"
#include "pkg/utils/log.h"
#include "pkg/utils/store_prefixes.h"

namespace quelta::server {

// ---- StoreCache ----

StoreCache::StoreCache(std::shared_ptr<db::Pool> db, const utils::Clock& clock, std::string secretKey,
                       const ClusterNotices* notices)
    : db_(std::move(db)),
      clock_(clock),
      secretKey_(std::move(secretKey)),
      notices_(notices),
      cache_(kStoreCacheCapacity, clock) {}

// ---- Cache entries ----

namespace {

// Gives null both for a missing key and for an entry of another type, so callers treat either as a
// miss. The result shares ownership, which keeps the value alive for its reader even if the entry
// is dropped meanwhile.
template <class T>
std::shared_ptr<const T> GetAs(const Cache& cache, const std::string& key) {
  auto value = cache.Get(CacheSpace::kServer, key);
  if (!value) return nullptr;
  auto* held = std::get_if<std::shared_ptr<const T>>(&*value);
  return held ? *held : nullptr;
}

}  // namespace

// Takes storeLock_ exclusively, so it must not be called by code that already holds it; StoreSet
// and StoreGet write to the cache directly for that reason. False means that the value was not
// cached.
bool StoreCache::setEntry(const std::string& key, CacheValue value) {
  std::unique_lock guard(storeLock_);
  return cache_.Set(CacheSpace::kServer, key, std::move(value), kCacheLifetime);
}

std::shared_ptr<const CachedFlow> StoreCache::CacheGetFlow(const std::string& flowId) const {
  return GetAs<CachedFlow>(cache_, CacheGetFlowKey(flowId));
}

// Both kinds of flow entry hold the same type, so the key alone tells them apart. A wrong key
// function here would hand out the other definition without a type mismatch to reveal it.
std::shared_ptr<const CachedFlow> StoreCache::CacheGetActiveFlow(const std::string& flowId) const {
  return GetAs<CachedFlow>(cache_, CacheGetActiveFlowKey(flowId));
}

bool StoreCache::CacheSetFlow(const std::string& flowId, std::shared_ptr<const CachedFlow> def) {
  return setEntry(CacheGetFlowKey(flowId), std::move(def));
}

bool StoreCache::CacheSetActiveFlow(const std::string& flowId, std::shared_ptr<const CachedFlow> def) {
  return setEntry(CacheGetActiveFlowKey(flowId), std::move(def));
}

std::shared_ptr<const VarsMap> StoreCache::CacheGetVars() const { return GetAs<VarsMap>(cache_, CacheGetVarsKey()); }

bool StoreCache::CacheSetVars(std::shared_ptr<const VarsMap> vars) { return setEntry(CacheGetVarsKey(), std::move(vars)); }

std::shared_ptr<const db::SchemaWebhook> StoreCache::CacheGetWebhook(const std::string& key) const {
  return GetAs<db::SchemaWebhook>(cache_, CacheGetWebhookKey(key));
}

bool StoreCache::CacheSetWebhook(std::shared_ptr<const db::SchemaWebhook> webhook) {
  if (!webhook) return false;
  log::Debug("[cache] adding webhook", {{"key", webhook->Key}});
  // Built in a statement of its own because the pointer is moved in the next one. Inside that
  // call, the order of evaluation could leave nothing to read the key from.
  const std::string key = CacheGetWebhookKey(webhook->Key);
  return setEntry(key, std::move(webhook));
}

std::shared_ptr<const db::SchemaLink> StoreCache::CacheGetLink(const std::string& key) const {
  return GetAs<db::SchemaLink>(cache_, CacheGetLinkKey(key));
}

bool StoreCache::CacheSetLink(std::shared_ptr<const db::SchemaLink> link) {
  if (!link) return false;
  log::Debug("[cache] adding link", {{"key", link->Key}});
  const std::string key = CacheGetLinkKey(link->Key);
  return setEntry(key, std::move(link));
}

// One flow id can have two entries, and both go together: keeping either could serve a definition
// from before the change.
void StoreCache::dropFlow(const std::string& flowId) {
  for (const std::string& key : {CacheGetFlowKey(flowId), CacheGetActiveFlowKey(flowId)}) {
    // The local entry goes before the peers are told, so this server has already let go of the old
    // value when others react.
    cache_.Del(CacheSpace::kServer, key);
    tellPeers(CacheSpace::kServer, key);
  }
}

void StoreCache::dropVars() {
  cache_.Del(CacheSpace::kServer, CacheGetVarsKey());
  tellPeers(CacheSpace::kServer, CacheGetVarsKey());
}

void StoreCache::dropWebhook(const std::string& key) {
  cache_.Del(CacheSpace::kServer, CacheGetWebhookKey(key));
  tellPeers(CacheSpace::kServer, CacheGetWebhookKey(key));
  log::Debug("[cache] removed webhook", {{"key", key}});
}

void StoreCache::dropLink(const std::string& key) {
  cache_.Del(CacheSpace::kServer, CacheGetLinkKey(key));
  tellPeers(CacheSpace::kServer, CacheGetLinkKey(key));
  log::Debug("[cache] removed link", {{"key", key}});
}

// The one single-key drop that doesn't call tellPeers. Passing a notice on from here would make
// servers answer each other's notices without end.
void StoreCache::DropNoticed(CacheSpace space, const std::string& key) {
  // Key-value drops are ordered with the reads that refill from the table.
  if (space == CacheSpace::kKeyValue) {
    // StoreGet keeps the shared lock from its table read until it has filled the cache. Without
    // the exclusive lock, this drop could land between those steps and the old value would be
    // cached after it.
    std::unique_lock guard(storeLock_);
    cache_.Del(space, key);
    return;
  }
  cache_.Del(space, key);
}

// Clears the server entries and the key-value items alike, on this server alone. Items kept only
// in the cache are lost with it, as no table row can bring them back.
void StoreCache::DropAll() {
  std::unique_lock guard(storeLock_);
  cache_.Clear();
}

// ---- Cached reads ----

Result<std::shared_ptr<const CachedFlow>> StoreCache::GetFlowDefActive(const std::string&, const std::string& flowId) {
  // A hit skips both the table and the decoding. The first parameter has no part in the lookup.
  if (auto hit = CacheGetActiveFlow(flowId)) return hit;
  db::SchemaFlowActive row;
  auto found = GetFlowActive(flowId, row);
  if (!found) return Fail("not found", found.error().code);  // the code tells an outage from a missing row
  if (!*found) return Fail("not found");
  auto decoded = flow::FromJson(row.Definition.text);
  // A definition that can't be decoded is not cached, so a corrected row is picked up by the next
  // call.
  if (!decoded) return Fail("could not parse flow definition", decoded.error());
  auto def = std::make_shared<const CachedFlow>(std::move(*decoded));
  // A refused cache entry costs only speed: the decoded definition is still returned, and the next
  // call reads the table again.
  if (!CacheSetActiveFlow(flowId, def)) log::Warn("[GetFlowDefActive] cache error", {{"id", flowId}});
  return def;
}

Result<std::shared_ptr<const CachedFlow>> StoreCache::GetFlowDef(const std::string&, const std::string& flowId) {
  if (auto hit = CacheGetFlow(flowId)) return hit;
  db::SchemaFlow row;
  auto found = GetFlow(flowId, row);
  if (!found || !*found) return Fail("not found");
  auto decoded = flow::FromJson(row.Definition.text);
  if (!decoded) return Fail("could not parse flow definition", decoded.error());
  auto def = std::make_shared<const CachedFlow>(std::move(*decoded));
  if (!CacheSetFlow(flowId, def)) log::Warn("[GetFlowDef] cache error", {{"id", flowId}});
  return def;
}

// All variables are cached as one map under one key, so dropVars after any change makes the next
// call read the whole set again.
Result<std::shared_ptr<const VarsMap>> StoreCache::EngineGetVars() {
  if (auto hit = CacheGetVars()) return hit;
  auto read = db::GetVarsAsMap(db_.get(), secretKey_);
  if (!read) {
    // A value that cannot be decrypted means a wrong secret_variables_key: tell the operator.
    log::Error("[EngineGetVars] failed", {log::Err(read.error())});
    return Fail("failed to fetch variables", read.error());
  }
  auto vars = std::make_shared<const VarsMap>(std::move(*read));
  // The outcome is ignored because the map just read is returned either way.
  CacheSetVars(vars);
  log::Trace("[EngineGetVars] cache miss+cache");
  return vars;
}

// Success is always true, and a row that isn't there arrives as an error like other read failures.
// The record is reset first, so a failed call never leaves a previous flow's data in it.
Result<bool> StoreCache::GetFlow(const std::string& flowId, db::SchemaFlow& record) {
  record = db::SchemaFlow{};
  if (flowId.empty()) return Fail("bad/no flow ID");
  if (!db_) return Fail("could not fetch flow, server database connection not initialized");
  auto row = db::FindFlowById(*db_, flowId);
  if (!row) return Fail("DB error", row.error());
  record = std::move(*row);
  return true;
}

// Same contract as GetFlow, for the active version: the lookup goes by the flow's id, and the
// record is emptied before anything can fail.
Result<bool> StoreCache::GetFlowActive(const std::string& flowId, db::SchemaFlowActive& record) {
  record = db::SchemaFlowActive{};
  if (flowId.empty()) return Fail("bad/no flow ID");
  if (!db_) return Fail("could not fetch flow, server database connection not initialized");
  auto row = db::FindFlowActiveByFlowId(*db_, flowId);
  if (!row) return Fail("DB error", row.error());
  record = std::move(*row);
  return true;
}

Result<bool> StoreCache::flowNameExists(const std::string& name, const std::string& excludeId) {
  if (!db_) return Fail("could not fetch flow, server database connection not initialized");
  return db::FlowNameExists(*db_, name, excludeId);
}

// Has three outcomes: a webhook, a null pointer when there is none, and an error when the database
// can't be reached. Callers must check for the error before they test the pointer.
Result<std::shared_ptr<const db::SchemaWebhook>> StoreCache::FindWebhook(const std::string& key) {
  if (auto hit = CacheGetWebhook(key)) return hit;
  auto row = db::FindWebhookByKey(*db_, key);
  if (!row) {
    // Keeps an outage from looking like an unknown key. Absence isn't cached, so a webhook created
    // later is found by the next lookup.
    if (db::IsUnavailable(row.error())) return std::unexpected(row.error());
    return nullptr;
  }
  auto shared = std::make_shared<const db::SchemaWebhook>(std::move(*row));
  CacheSetWebhook(shared);
  return shared;
}

// Follows the same pattern as FindWebhook, with a null pointer for an unknown link and an error
// for an unreachable database.
Result<std::shared_ptr<const db::SchemaLink>> StoreCache::FindLink(const std::string& key) {
  if (auto hit = CacheGetLink(key)) return hit;
  auto row = db::FindLinkByKey(*db_, key);
  if (!row) {
    if (db::IsUnavailable(row.error())) return std::unexpected(row.error());
    return nullptr;
  }
  auto shared = std::make_shared<const db::SchemaLink>(std::move(*row));
  CacheSetLink(shared);
  return shared;
}

// ---- Key-value items ----

namespace {

// Time to live of an item: until its expiry, else 24 hours.
std::chrono::nanoseconds ItemTtl(const std::optional<utils::TimePoint>& expiry, utils::TimePoint now) {
  // With now at second 100 and an expiry at second 160, the item lives 60 seconds in the cache, so
  // it doesn't outlast the expiry it was given.
  if (expiry) return *expiry - now;
  return kStoreItemLifetime;
}

}  // namespace

// Validates first, then writes the table and last the cache. A failure at any step before the
// cache leaves the previously cached value in place, matching the table that was not changed.
Result<void> StoreCache::StoreSet(const std::string& prefix, const std::string& key, bool persist,
                                  std::optional<utils::TimePoint> expiry, const std::string& valueJson,
                                  const std::string& flowId) {
  const std::string cacheKey = CacheStoreItemKey(prefix, key);
  auto flow = db::Uuid::Parse(flowId);
  // The flow id must be valid even when the item isn't persisted and the id goes unused.
  if (!flow) return Fail("invalid flow ID");
  auto decoded = utils::ReadJson(valueJson);
  if (!decoded) return Fail("invalid JSON value: " + decoded.error().message);
  auto value = std::make_shared<const Json>(std::move(*decoded));

  // Held over the table write and the cache write together. Otherwise two sets of the same key
  // could finish in opposite orders, leaving one value in the table and the other in the cache.
  // Parsing is done beforehand, to keep the exclusive hold short.
  std::unique_lock guard(storeLock_);
  if (persist) {
    Result<int64_t> written = db_ ? db::StoreUpsert(*db_, prefix, key, valueJson, expiry, *flow)
                                  : Result<int64_t>(Fail("server database connection not initialized"));
    // Exactly one row must be affected. Any other count is treated like a database error, so the
    // cache isn't given a value the table may not have.
    if (!written || *written != 1) {
      Error err = written ? Error{"unexpected row count " + std::to_string(*written)} : written.error();
      log::Error("[store] set failed", {log::Err(err), {"key", cacheKey}, {"src", "db"}});
      return Fail("failed to set store", err);
    }
    log::Trace("[store] set", {{"key", cacheKey}, {"src", "db"}});
  }
  const bool cached = cache_.Set(CacheSpace::kKeyValue, cacheKey, std::move(value), ItemTtl(expiry, clock_.Now()));
  // The notice goes out after the lock is released, so readers and writers on this server don't
  // wait for it.
  guard.unlock();
  // Other servers drop what they hold of the row; an item kept only in the
  // cache is each server's own.
  if (persist) tellPeers(CacheSpace::kKeyValue, cacheKey);
  if (!cached) {
    log::Warn("[store] cache insert failed after db insert/update", {{"key", cacheKey}, {"src", "cache"}});
    return {};
  }
  log::Trace("[store] set", {{"key", cacheKey}, {"src", "cache"}});
  return {};
}

Result<std::optional<Json>> StoreCache::StoreGet(const std::string& prefix, const std::string& key, bool persist,
                                                 bool noCache) {
  // With neither the table nor the cache allowed there is nowhere to look, so the answer is "no
  // value" without taking the lock.
  if (!persist && noCache) return std::optional<Json>();
  const std::string cacheKey = CacheStoreItemKey(prefix, key);
  // Shared, so reads run side by side, while StoreSet, StoreRemove and noticed drops stay out
  // until the row read from the table has also been cached.
  std::shared_lock guard(storeLock_);
  if (!noCache) {
    if (auto hit = cache_.Get(CacheSpace::kKeyValue, cacheKey)) {
      // An entry of another type counts as a miss, and the lookup goes on to the table if the item
      // is persisted.
      if (auto* value = std::get_if<std::shared_ptr<const Json>>(&*hit)) {
        log::Trace("[store] get", {{"key", cacheKey}, {"src", "cache"}});
        // Hands out a copy, since the cached value is const and may be shared with other readers.
        return std::optional<Json>(**value);
      }
    }
  }
  if (!persist) {
    log::Trace("[store] get ?", {{"key", cacheKey}, {"src", "cache"}});
    return std::optional<Json>();
  }
  if (!db_) return Fail("server database connection not initialized");
  auto row = db::StoreGetLive(*db_, prefix, key);
  if (!row) {
    // A missing row is an ordinary answer, given as an empty optional. Other database errors are
    // returned as errors, so a caller doesn't mistake an outage for an unset key.
    if (db::IsNotFound(row.error())) {
      log::Trace("[store] get ?", {{"key", cacheKey}, {"src", "db"}});
      return std::optional<Json>();
    }
    return std::unexpected(row.error());
  }
  // The table's value is the database's normalised JSON text.
  auto decoded = utils::ReadJson(row->Val.text);
  if (!decoded) return Fail("invalid JSON value: " + decoded.error().message);
  auto value = std::make_shared<const Json>(std::move(*decoded));
  // Runs with noCache as well: that flag skips the cached value on the way in, but the fresh row
  // still replaces it. The lifetime comes from the row's own expiry, counted from now.
  if (cache_.Set(CacheSpace::kKeyValue, cacheKey, value, ItemTtl(row->ExpiresAt, clock_.Now()))) {
    log::Trace("[store] get", {{"key", cacheKey}, {"src", "db"}, {"cached", true}});
  } else {
    log::Warn("[store] cache insert failed after db fetch", {{"key", cacheKey}, {"src", "cache"}});
  }
  return std::optional<Json>(*value);
}

// Drops the cached item first and then deletes the row, both under the exclusive lock, so no
// StoreGet can refill the cache from a row about to go.
Result<void> StoreCache::StoreRemove(const std::string& prefix, const std::string& key) {
  if (utils::IsReservedStorePrefix(prefix)) return Fail("reserved prefix");
  const std::string cacheKey = CacheStoreItemKey(prefix, key);
  std::unique_lock guard(storeLock_);
  cache_.Del(CacheSpace::kKeyValue, cacheKey);
  Result<int64_t> removed = db_ ? db::StoreDelete(*db_, prefix, key)
                                : Result<int64_t>(Fail("server database connection not initialized"));
  guard.unlock();
  // Sent even when the delete failed. Peers then just read the item from the table again, which
  // costs a query but can't give a wrong value.
  tellPeers(CacheSpace::kKeyValue, cacheKey);
  if (!removed) {
    log::Warn("[store] remove", {log::Err(removed.error()), {"key", cacheKey}, {"src", "db"}});
    return Fail("failed to remove store item", removed.error());
  }
  log::Trace("[store] remove", {{"key", cacheKey}, {"src", "db"}, {"rm", *removed}});
  return {};
}

// Collects names from the cache first and fills the rest from the table, so keys held only in the
// cache are listed too.
Result<std::optional<std::vector<std::string>>> StoreCache::StoreKeys(const std::string& prefix, bool persist,
                                                                      bool noCache, int64_t limit) {
  using Keys = std::optional<std::vector<std::string>>;
  std::shared_lock guard(storeLock_);
  if (!persist && noCache) return Keys();
  // A limit of 5000 becomes 1000, and a negative one becomes 0, which ends in the empty answer.
  // The clamp must come before the cast to size_t, where a negative number would turn into a huge
  // one.
  limit = std::clamp<int64_t>(limit, 0, 1000);
  std::vector<std::string> keys;
  if (!noCache) {
    keys = cache_.KeysWithPrefix(CacheStoreItemKey(prefix, ""), static_cast<size_t>(limit));
  }
  if (persist && static_cast<int64_t>(keys.size()) < limit) {
    if (!db_) return Fail("failed to retrieve keys from persistent store: server database connection not initialized");
    // The table is asked just for what is still lacking: with a limit of 10 and 4 cached keys it
    // is asked for 6.
    auto stored = db::StoreKeysLive(*db_, prefix, limit - static_cast<int64_t>(keys.size()));
    if (!stored) return Fail("failed to retrieve keys from persistent store", stored.error());
    const size_t fromCache = keys.size();
    for (auto& k : *stored) {
      // A persisted item is often cached too, so each stored key is checked against the cached
      // part of the list. That part ends at fromCache, and begin() is taken anew each time because
      // push_back may move the elements.
      if (std::find(keys.begin(), keys.begin() + fromCache, k) == keys.begin() + fromCache) keys.push_back(std::move(k));
    }
  }
  // No keys gives an empty optional, not an empty list, so callers have one case to test for.
  if (keys.empty()) return Keys();
  // The list joins two sources; sorting makes its order independent of which keys happened to be
  // cached.
  std::sort(keys.begin(), keys.end());
  return Keys(std::move(keys));
}

}  // namespace quelta::server
