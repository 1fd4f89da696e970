// The store cache and the key-value store backend over it and table `store`.

#include "pkg/server/cache.h"

#include <algorithm>

#include "pkg/db/schema_store.h"
#include "pkg/db/uuid.h"
#include "pkg/server/server.h"
#include "pkg/utils/log.h"
#include "pkg/utils/store_prefixes.h"

namespace quelta::server {

// ---- CachedFlow ----

Result<std::shared_ptr<const engine2::PreparedFlow>> CachedFlow::Prepared() const {
  std::call_once(prepared_once_, [&] { prepared_ = engine2::PrepareFlow(def_); });
  return prepared_;
}

// ---- Cache ----

Cache::Cache(size_t capacity, const utils::Clock& clock) : capacity_(capacity), clock_(clock) {}

namespace {

// The time to live in whole seconds, rounded up.
std::chrono::seconds RoundUp(std::chrono::nanoseconds ttl) {
  auto s = std::chrono::ceil<std::chrono::seconds>(ttl);
  return s;
}

}  // namespace

bool Cache::Set(CacheSpace space, std::string_view key, CacheValue value, std::chrono::nanoseconds ttl) {
  const utils::TimePoint now = clock_.Now();
  std::unique_lock lock(mutex_);
  auto it = entries_.find(KeyView{space, key});
  if (it != entries_.end()) Erase(it);
  if (closed_ || ttl <= std::chrono::nanoseconds::zero()) return false;
  if (entries_.size() >= capacity_) MakeRoom(now);
  const utils::TimePoint expires = now + RoundUp(ttl);
  auto [pos, _] = entries_.emplace(Key{space, std::string(key)}, Entry{std::move(value), expires});
  by_expiry_.emplace(expires, space, pos->first.second);
  return true;
}

std::optional<CacheValue> Cache::Get(CacheSpace space, std::string_view key) const {
  const utils::TimePoint now = clock_.Now();
  std::shared_lock lock(mutex_);
  auto it = entries_.find(KeyView{space, key});
  if (it == entries_.end() || it->second.expires <= now) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  return it->second.value;
}

void Cache::Del(CacheSpace space, std::string_view key) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(KeyView{space, key});
  if (it != entries_.end()) Erase(it);
}

std::vector<std::string> Cache::KeysWithPrefix(CacheSpace space, std::string_view prefix, size_t limit) const {
  const utils::TimePoint now = clock_.Now();
  std::vector<std::string> keys;
  std::shared_lock lock(mutex_);
  for (auto it = entries_.lower_bound(KeyView{space, prefix}); it != entries_.end() && keys.size() < limit; ++it) {
    if (it->first.first != space || !it->first.second.starts_with(prefix)) break;
    if (it->second.expires <= now) continue;
    keys.push_back(it->first.second.substr(prefix.size()));
  }
  return keys;
}

size_t Cache::Size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

CacheStats Cache::Stats() const {
  CacheStats s;
  s.Items = Size();
  s.Hits = hits_.load();
  s.Misses = misses_.load();
  s.Evicted = evicted_.load();
  return s;
}

void Cache::Close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  entries_.clear();
  by_expiry_.clear();
}

void Cache::MakeRoom(utils::TimePoint now) {
  // Expired entries first: they cost nothing to lose.
  while (!by_expiry_.empty() && std::get<0>(*by_expiry_.begin()) <= now) {
    const auto& [expires, space, key] = *by_expiry_.begin();
    Erase(entries_.find(KeyView{space, key}));
  }
  // Then the live entry that would expire soonest.
  while (entries_.size() >= capacity_ && !by_expiry_.empty()) {
    const auto& [expires, space, key] = *by_expiry_.begin();
    Erase(entries_.find(KeyView{space, key}));
    evicted_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Cache::Erase(std::map<Key, Entry, KeyLess>::iterator it) {
  by_expiry_.erase(std::make_tuple(it->second.expires, it->first.first, it->first.second));
  entries_.erase(it);
}

// ---- Keys ----

std::string CacheGetFlowKey(std::string_view flowId) { return "__flow::" + std::string(flowId); }
std::string CacheGetActiveFlowKey(std::string_view flowId) { return "__flow::active::" + std::string(flowId); }
std::string CacheGetVarsKey() { return "__qlt::cached_vars"; }
std::string CacheGetWebhookKey(std::string_view key) { return "__qlt::webhook_" + std::string(key); }
std::string CacheGetLinkKey(std::string_view key) { return "__qlt::link_" + std::string(key); }
std::string CacheStoreItemKey(std::string_view prefix, std::string_view key) {
  std::string k(prefix);
  k += "::";
  k += key;
  return k;
}

// ---- Server: cache operations ----

namespace {

template <class T>
std::shared_ptr<const T> GetAs(const Cache* cache, const std::string& key) {
  if (!cache) return nullptr;
  auto value = cache->Get(CacheSpace::kServer, key);
  if (!value) return nullptr;
  auto* held = std::get_if<std::shared_ptr<const T>>(&*value);
  return held ? *held : nullptr;
}

}  // namespace

Result<void> Server::initStoreCache() {
  StoreCache = std::make_unique<Cache>(kStoreCacheCapacity, Clock);
  return {};
}

std::shared_ptr<const CachedFlow> Server::CacheGetFlow(const std::string& flowId) const {
  return GetAs<CachedFlow>(StoreCache.get(), CacheGetFlowKey(flowId));
}

std::shared_ptr<const CachedFlow> Server::CacheGetActiveFlow(const std::string& flowId) const {
  return GetAs<CachedFlow>(StoreCache.get(), CacheGetActiveFlowKey(flowId));
}

namespace {

bool SetServerEntry(Cache* cache, std::shared_mutex& lock, const std::string& key, CacheValue value) {
  if (!cache) return false;
  std::unique_lock guard(lock);
  return cache->Set(CacheSpace::kServer, key, std::move(value), kCacheLifetime);
}

void DelServerEntry(Cache* cache, const std::string& key) {
  if (cache) cache->Del(CacheSpace::kServer, key);
}

}  // namespace

bool Server::CacheSetFlow(const std::string& flowId, std::shared_ptr<const CachedFlow> def) {
  return SetServerEntry(StoreCache.get(), StoreLock, CacheGetFlowKey(flowId), std::move(def));
}

bool Server::CacheSetActiveFlow(const std::string& flowId, std::shared_ptr<const CachedFlow> def) {
  return SetServerEntry(StoreCache.get(), StoreLock, CacheGetActiveFlowKey(flowId), std::move(def));
}

std::shared_ptr<const VarsMap> Server::CacheGetVars() const {
  return GetAs<VarsMap>(StoreCache.get(), CacheGetVarsKey());
}

bool Server::CacheSetVars(std::shared_ptr<const VarsMap> vars) {
  return SetServerEntry(StoreCache.get(), StoreLock, CacheGetVarsKey(), std::move(vars));
}

std::shared_ptr<const db::SchemaWebhook> Server::CacheGetWebhook(const std::string& key) const {
  return GetAs<db::SchemaWebhook>(StoreCache.get(), CacheGetWebhookKey(key));
}

bool Server::CacheSetWebhook(std::shared_ptr<const db::SchemaWebhook> webhook) {
  if (!webhook) return false;
  log::Debug("[cache] adding webhook", {{"key", webhook->Key}});
  const std::string key = CacheGetWebhookKey(webhook->Key);
  return SetServerEntry(StoreCache.get(), StoreLock, key, std::move(webhook));
}

std::shared_ptr<const db::SchemaLink> Server::CacheGetLink(const std::string& key) const {
  return GetAs<db::SchemaLink>(StoreCache.get(), CacheGetLinkKey(key));
}

bool Server::CacheSetLink(std::shared_ptr<const db::SchemaLink> link) {
  if (!link) return false;
  log::Debug("[cache] adding link", {{"key", link->Key}});
  const std::string key = CacheGetLinkKey(link->Key);
  return SetServerEntry(StoreCache.get(), StoreLock, key, std::move(link));
}

void Server::CacheRemoveFlow(const std::string& flowId) { DelServerEntry(StoreCache.get(), CacheGetFlowKey(flowId)); }

void Server::CacheRemoveActiveFlow(const std::string& flowId) {
  DelServerEntry(StoreCache.get(), CacheGetActiveFlowKey(flowId));
}

void Server::CacheRemoveVars() { DelServerEntry(StoreCache.get(), CacheGetVarsKey()); }

void Server::CacheRemoveWebhook(const std::string& key) {
  DelServerEntry(StoreCache.get(), CacheGetWebhookKey(key));
  log::Debug("[cache] removed webhook", {{"key", key}});
}

void Server::CacheRemoveLink(const std::string& key) {
  DelServerEntry(StoreCache.get(), CacheGetLinkKey(key));
  log::Debug("[cache] removed link", {{"key", key}});
}

void Server::CacheRemoveStoreItem(const std::string& prefix, const std::string& key) {
  if (StoreCache) StoreCache->Del(CacheSpace::kKeyValue, CacheStoreItemKey(prefix, key));
}

// ---- Server: key-value backend ----

namespace {

// Time to live of an item: until its expiry, else 24 hours.
std::chrono::nanoseconds ItemTtl(const std::optional<utils::TimePoint>& expiry, utils::TimePoint now) {
  if (expiry) return *expiry - now;
  return kStoreItemLifetime;
}

bool CacheItem(Cache* cache, const std::string& key, std::shared_ptr<const Json> value, std::chrono::nanoseconds ttl) {
  return cache && cache->Set(CacheSpace::kKeyValue, key, std::move(value), ttl);
}

}  // namespace

Result<void> Server::StoreSet(const std::string& prefix, const std::string& key, bool persist,
                              std::optional<utils::TimePoint> expiry, const std::string& valueJson,
                              const std::string& flowId) {
  const std::string cacheKey = CacheStoreItemKey(prefix, key);
  auto flow = db::Uuid::Parse(flowId);
  if (!flow) return Fail("invalid flow ID");
  auto decoded = utils::ReadJson(valueJson);
  if (!decoded) return Fail("invalid JSON value: " + decoded.error().message);
  auto value = std::make_shared<const Json>(std::move(*decoded));

  std::unique_lock guard(StoreLock);
  if (persist) {
    Result<int64_t> written = Db ? db::StoreUpsert(*Db, prefix, key, valueJson, expiry, *flow)
                                 : Result<int64_t>(Fail("server database connection not initialized"));
    if (!written || *written != 1) {
      Error err = written ? Error{"unexpected row count " + std::to_string(*written)} : written.error();
      log::Error("[store] set failed", {log::Err(err), {"key", cacheKey}, {"src", "db"}});
      return Fail("failed to set store", err);
    }
    log::Trace("[store] set", {{"key", cacheKey}, {"src", "db"}});
  }
  if (!CacheItem(StoreCache.get(), cacheKey, std::move(value), ItemTtl(expiry, Clock.Now()))) {
    log::Warn("[store] cache insert failed after db insert/update", {{"key", cacheKey}, {"src", "cache"}});
    return {};
  }
  log::Trace("[store] set", {{"key", cacheKey}, {"src", "cache"}});
  return {};
}

Result<std::optional<Json>> Server::StoreGet(const std::string& prefix, const std::string& key, bool persist,
                                             bool noCache) {
  if (!persist && noCache) return std::optional<Json>();
  const std::string cacheKey = CacheStoreItemKey(prefix, key);
  std::shared_lock guard(StoreLock);
  if (!noCache && StoreCache) {
    if (auto hit = StoreCache->Get(CacheSpace::kKeyValue, cacheKey)) {
      if (auto* value = std::get_if<std::shared_ptr<const Json>>(&*hit)) {
        log::Trace("[store] get", {{"key", cacheKey}, {"src", "cache"}});
        return std::optional<Json>(**value);
      }
    }
  }
  if (!persist) {
    log::Trace("[store] get ?", {{"key", cacheKey}, {"src", "cache"}});
    return std::optional<Json>();
  }
  if (!Db) return Fail("server database connection not initialized");
  auto row = db::StoreGetLive(*Db, prefix, key);
  if (!row) {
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
  if (CacheItem(StoreCache.get(), cacheKey, value, ItemTtl(row->ExpiresAt, Clock.Now()))) {
    log::Trace("[store] get", {{"key", cacheKey}, {"src", "db"}, {"cached", true}});
  } else {
    log::Warn("[store] cache insert failed after db fetch", {{"key", cacheKey}, {"src", "cache"}});
  }
  return std::optional<Json>(*value);
}

Result<void> Server::StoreRemove(const std::string& prefix, const std::string& key) {
  if (utils::IsReservedStorePrefix(prefix)) return Fail("reserved prefix");
  const std::string cacheKey = CacheStoreItemKey(prefix, key);
  std::unique_lock guard(StoreLock);
  if (StoreCache) StoreCache->Del(CacheSpace::kKeyValue, cacheKey);
  Result<int64_t> removed = Db ? db::StoreDelete(*Db, prefix, key)
                               : Result<int64_t>(Fail("server database connection not initialized"));
  if (!removed) {
    log::Warn("[store] remove", {log::Err(removed.error()), {"key", cacheKey}, {"src", "db"}});
    return Fail("failed to remove store item", removed.error());
  }
  log::Trace("[store] remove", {{"key", cacheKey}, {"src", "db"}, {"rm", *removed}});
  return {};
}

Result<std::optional<std::vector<std::string>>> Server::StoreKeys(const std::string& prefix, bool persist,
                                                                  bool noCache, int64_t limit) {
  using Keys = std::optional<std::vector<std::string>>;
  std::shared_lock guard(StoreLock);
  if (!persist && noCache) return Keys();
  limit = std::clamp<int64_t>(limit, 0, 1000);
  std::vector<std::string> keys;
  if (!noCache && StoreCache) {
    keys = StoreCache->KeysWithPrefix(CacheSpace::kKeyValue, CacheStoreItemKey(prefix, ""),
                                      static_cast<size_t>(limit));
  }
  if (persist && static_cast<int64_t>(keys.size()) < limit) {
    if (!Db) return Fail("failed to retrieve keys from persistent store: server database connection not initialized");
    auto stored = db::StoreKeysLive(*Db, prefix, limit - static_cast<int64_t>(keys.size()));
    if (!stored) return Fail("failed to retrieve keys from persistent store", stored.error());
    const size_t fromCache = keys.size();
    for (auto& k : *stored) {
      if (std::find(keys.begin(), keys.begin() + fromCache, k) == keys.begin() + fromCache) keys.push_back(std::move(k));
    }
  }
  if (keys.empty()) return Keys();
  std::sort(keys.begin(), keys.end());
  return Keys(std::move(keys));
}

}  // namespace quelta::server
