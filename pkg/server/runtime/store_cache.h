#pragma once
// The StoreCache: the cached reads of flow definitions, variables, webhooks and
// links, the record writes that make them stale, and the key-value store over
// the cache and table `store`.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/db/pool.h"
#include "pkg/db/schema_flow.h"
#include "pkg/db/schema_link.h"
#include "pkg/server/runtime/cache.h"
#include "pkg/server/runtime/cluster_notices.h"
#include "pkg/server/runtime/guarded_by.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/times.h"

namespace quelta::server {

namespace testing {
struct StoreCacheWrites;
}  // namespace testing

// Owns the store cache and StoreLock, which orders the writes of the cache and
// of the key-value table; the cache guards its own map. Record writes that make
// cached entries stale go through the Write functions, which drop them and which
// only the services of those records may call. Every drop a write makes is also
// told to the other servers on the database through `notices`, and theirs arrive
// through DropNoticed. Shared by every thread.
class StoreCache {
 public:
  // `secretKey` decrypts the values of secret variables (empty: stored in the
  // clear); `notices` (kept, may be null: nothing is told) outlives this object.
  StoreCache(std::shared_ptr<db::Pool> db, const utils::Clock& clock, std::string secretKey,
             const ClusterNotices* notices = nullptr);
  StoreCache(const StoreCache&) = delete;
  StoreCache& operator=(const StoreCache&) = delete;

  // ---- Cached reads ----

  // The active / saved definition through the cache (shared, read-only): "not
  // found", "could not parse flow definition: %s". The run mode is not used.
  Result<std::shared_ptr<const CachedFlow>> GetFlowDefActive(const std::string& runMode, const std::string& flowId);
  Result<std::shared_ptr<const CachedFlow>> GetFlowDef(const std::string& runMode, const std::string& flowId);
  // All variables through the cache (shared, read-only): "failed to fetch variables: %s".
  Result<std::shared_ptr<const VarsMap>> EngineGetVars();

  // Reads the flow row / the active row of a flow into `record` (uncached): true
  // when found. "bad/no flow ID", "could not fetch flow, server database
  // connection not initialized", "DB error: %s" (a missing row: "DB error:
  // record not found").
  Result<bool> GetFlow(const std::string& flowId, db::SchemaFlow& record);
  Result<bool> GetFlowActive(const std::string& flowId, db::SchemaFlowActive& record);
  // Whether another flow (not `excludeId`, when given) has this name.
  Result<bool> flowNameExists(const std::string& name, const std::string& excludeId);

  // The cache entries themselves. Getters return null on a miss (or an entry of
  // another type); setters return whether the cache took the entry (1 hour) and
  // take StoreLock for writing.
  std::shared_ptr<const CachedFlow> CacheGetFlow(const std::string& flowId) const;
  std::shared_ptr<const CachedFlow> CacheGetActiveFlow(const std::string& flowId) const;
  bool CacheSetFlow(const std::string& flowId, std::shared_ptr<const CachedFlow> def);
  bool CacheSetActiveFlow(const std::string& flowId, std::shared_ptr<const CachedFlow> def);
  std::shared_ptr<const VarsMap> CacheGetVars() const;
  bool CacheSetVars(std::shared_ptr<const VarsMap> vars);
  std::shared_ptr<const db::SchemaWebhook> CacheGetWebhook(const std::string& key) const;
  bool CacheSetWebhook(std::shared_ptr<const db::SchemaWebhook> webhook);
  std::shared_ptr<const db::SchemaLink> CacheGetLink(const std::string& key) const;
  bool CacheSetLink(std::shared_ptr<const db::SchemaLink> link);

  // ---- Key-value items ----

  // Errors: "invalid flow ID", "invalid JSON value: %s", "failed to set store:
  // %s" (cache untouched then). A refused cache entry is only logged.
  Result<void> StoreSet(const std::string& prefix, const std::string& key, bool persist,
                        std::optional<utils::TimePoint> expiry, const std::string& valueJson,
                        const std::string& flowId);
  // The value (decoded JSON; from the table in the database's normalised form),
  // or nullopt when not found. Database errors other than "record not found"
  // are returned unchanged.
  Result<std::optional<Json>> StoreGet(const std::string& prefix, const std::string& key, bool persist,
                                       bool noCache);
  // "reserved prefix"; "failed to remove store item: %s". A missing item is no error.
  Result<void> StoreRemove(const std::string& prefix, const std::string& key);
  // At most min(limit, 1000) keys, sorted, without duplicates; nullopt when none
  // was collected. "failed to retrieve keys from persistent store: %s".
  Result<std::optional<std::vector<std::string>>> StoreKeys(const std::string& prefix, bool persist,
                                                            bool noCache, int64_t limit);

  // The webhook / link row of `key` through the cache: null when no row has it
  // (a failed read counts as no row), an error only when the database could not
  // be reached.
  Result<std::shared_ptr<const db::SchemaWebhook>> FindWebhook(const std::string& key);
  Result<std::shared_ptr<const db::SchemaLink>> FindLink(const std::string& key);

  // ---- Another server's writes ----

  // Drops the entry another server's write made stale; a missing one is no error.
  void DropNoticed(CacheSpace space, const std::string& key);
  // Drops every entry (notices may have been missed); the cache goes on storing.
  void DropAll();

  // Statistics, logged at shutdown; Close empties the cache and stores nothing more.
  CacheStats Stats() const { return cache_.Stats(); }
  void Close() { cache_.Close(); }

 private:
  friend class FlowService;
  friend class LinkService;
  friend class WebhookService;
  friend class VariableService;
  friend class StoreItemService;
  friend struct testing::StoreCacheWrites;

  // ---- Record writes ----

  // Each runs `write` (a record write, its result returned as it is), then drops
  // the cache entries it made stale when it reached the table (it succeeded and,
  // when it counts rows, changed one): a refused write leaves the cache as it
  // was. Private: only the services of the cached records (services/) call them,
  // so no write of a cached record can forget its drop.
  //
  // A flow row (its saved or active definition): both cached definitions.
  template <class Write>
  auto WriteFlow(const std::string& flowId, Write&& write) -> decltype(write()) {
    auto result = write();
    if (Reached(result)) dropFlow(flowId);
    return result;
  }
  // A variable: the cached variables.
  template <class Write>
  auto WriteVars(Write&& write) -> decltype(write()) {
    auto result = write();
    if (Reached(result)) dropVars();
    return result;
  }
  // A webhook / link row: the entries under the key it had and the key it has.
  template <class Write>
  auto WriteWebhook(const std::string& oldKey, const std::string& newKey, Write&& write) -> decltype(write()) {
    auto result = write();
    if (!Reached(result)) return result;
    dropWebhook(oldKey);
    if (newKey != oldKey) dropWebhook(newKey);
    return result;
  }
  template <class Write>
  auto WriteLink(const std::string& oldKey, const std::string& newKey, Write&& write) -> decltype(write()) {
    auto result = write();
    if (!Reached(result)) return result;
    dropLink(oldKey);
    if (newKey != oldKey) dropLink(newKey);
    return result;
  }
  // A key-value item's row: under StoreLock, so a read that refills the cache from
  // the row cannot slip in between the write and the drop.
  template <class Write>
  auto WriteStoreItem(const std::string& prefix, const std::string& key, Write&& write) -> decltype(write()) {
    const std::string cacheKey = CacheStoreItemKey(prefix, key);
    std::unique_lock guard(storeLock_);
    auto result = write();
    if (!Reached(result)) return result;
    cache_.Del(CacheSpace::kKeyValue, cacheKey);
    guard.unlock();
    tellPeers(CacheSpace::kKeyValue, cacheKey);
    return result;
  }

  // Whether a write's result says it reached the table.
  template <class R>
  static bool Reached(const R& result) {
    if (!result) return false;
    if constexpr (std::is_integral_v<typename R::value_type>) return *result > 0;
    return true;
  }
  bool setEntry(const std::string& key, CacheValue value);
  // Tells the other servers that the entry under `key` is stale.
  void tellPeers(CacheSpace space, const std::string& key) const {
    if (notices_) notices_->DropEntry(space, key);
  }
  // Drop cache entries (and tell the other servers); take no lock.
  void dropFlow(const std::string& flowId);
  void dropVars();
  void dropWebhook(const std::string& key);
  void dropLink(const std::string& key);

  const std::shared_ptr<db::Pool> db_;
  const utils::Clock& clock_;
  const std::string secretKey_;
  const ClusterNotices* const notices_;
  Cache cache_;  // guards itself
  // Held for writing while a cache entry or a key-value item is written, for
  // reading while a key-value item is read: a read never sees the table and the
  // cache disagree.
  mutable std::shared_mutex storeLock_;
};

}  // namespace quelta::server
