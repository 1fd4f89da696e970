#pragma once
// The store cache: one bounded in-memory cache with per-entry expiry in front of
// flow definitions, variables, webhooks, links and key-value items.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/db/schema_link.h"
#include "pkg/db/uuid.h"
#include "pkg/engine2/prepared_flow.h"
#include "pkg/flow/flow.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/mutex.h"

namespace quelta::server {

// Entries the cache holds at most, every entry counting one. A webhook or link
// call keeps two (the row and the active definition); a cached definition of
// eleven nodes takes about 13 KB, a row under 1 KB, so a full cache stays near
// 150 MB.
inline constexpr size_t kStoreCacheCapacity = 20000;
// Lifetime of cached definitions, variables, webhooks and links.
inline constexpr std::chrono::hours kCacheLifetime{1};
// Lifetime of a key-value item without an expiry time of its own.
inline constexpr std::chrono::hours kStoreItemLifetime{24};

// A decoded flow definition as the cache shares it between runs, validated and
// prepared against the node types `types` when made. Immutable, so it may be shared between threads; no run
// changes the definition it is given.
class CachedFlow {
 public:
  // `revision`: the flow revision the definition was saved or activated as (0: unknown).
  CachedFlow(flow::TFlow definition, const registry::Registry& types, int64_t revision = 0);
  CachedFlow(const CachedFlow&) = delete;
  CachedFlow& operator=(const CachedFlow&) = delete;

  // The definition: the prepared form's own, so a valid one is held once.
  const flow::TFlow& Def() const { return prepared_ ? (*prepared_)->Def : invalid_; }

  // The validated definition with the look-ups a run needs, shared by every run;
  // or the validation error ("flow validation failed: [...]").
  const Result<std::shared_ptr<const engine2::PreparedFlow>>& Prepared() const { return prepared_; }
  int64_t Revision() const { return revision_; }
  // The definition's id as a UUID, read once (zero when it reads as none): every
  // run's history record carries it.
  const db::Uuid& Id() const { return id_; }

 private:
  Result<std::shared_ptr<const engine2::PreparedFlow>> prepared_;
  flow::TFlow invalid_;  // the definition when it failed validation, else empty
  int64_t revision_ = 0;
  db::Uuid id_;
};

// All server variables, key to value text, as one cached map. Never changed
// once stored.
using VarsMap = std::map<std::string, std::string>;

// What one cache entry holds. Every alternative is an immutable shared value, so
// a hit costs a reference count, never a copy or a parse.
using CacheValue = std::variant<std::shared_ptr<const CachedFlow>, std::shared_ptr<const VarsMap>,
                                std::shared_ptr<const db::SchemaWebhook>, std::shared_ptr<const db::SchemaLink>,
                                std::shared_ptr<const Json>>;

// The two key spaces of the cache. Key-value items live apart from the server's
// own entries, so no key-value prefix can reach a cached definition, the
// variables, a webhook or a link, whatever text it holds.
enum class CacheSpace { kServer, kKeyValue };

struct CacheStats {
  size_t Items = 0;
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t Evicted = 0;  // live entries dropped to make room
};

// A bounded map from text keys to shared values with a time to live per entry.
// Expiry is kept in whole seconds: a time to live is rounded up to the next
// second, and one of zero or less stores nothing (and drops an older entry under
// the key). When full, expired entries go first, then a live entry chosen at
// random: unlike dropping the oldest or least recently used, that keeps most of
// a working set a little larger than the cache (webhooks called round-robin)
// instead of missing on every call. The server's entries are hashed, so a get costs the same however
// many the cache holds; key-value items are kept in key order for prefix walks.
// Safe for use by many threads at once; gets take a shared lock only.
class Cache {
 public:
  explicit Cache(size_t capacity = kStoreCacheCapacity, const utils::Clock& clock = utils::SystemClock());
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores `value` under `key` for `ttl`, replacing an older entry. Returns
  // whether the cache took it (false for a time to live of zero or less, and
  // after Close); an older entry under the key is dropped either way, so a
  // refused set never leaves a stale value readable.
  bool Set(CacheSpace space, std::string_view key, CacheValue value, std::chrono::nanoseconds ttl);
  // The live entry under `key`, or nothing (counted as a hit or a miss).
  std::optional<CacheValue> Get(CacheSpace space, std::string_view key) const;
  // Drops the entry under `key`; a missing key is no error.
  void Del(CacheSpace space, std::string_view key);
  // Up to `limit` keys of live key-value items that begin with `prefix`, with
  // the prefix cut off, in key order.
  std::vector<std::string> KeysWithPrefix(std::string_view prefix, size_t limit) const;

  // Live and not yet purged entries held now.
  size_t Size() const;
  CacheStats Stats() const;
  // Drops every entry; later sets are stored as before.
  void Clear();
  // Drops every entry; from now on nothing is stored.
  void Close();

 private:
  struct Entry {
    CacheValue value;
    utils::TimePoint expires;
    size_t slot = 0;  // its place in slots_
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ServerEntries = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;
  using KeyValueEntries = std::map<std::string, Entry, std::less<>>;

  // The live or expired entry under the key, or null. Callers hold mutex_.
  const Entry* find(CacheSpace space, std::string_view key) const REQUIRES_SHARED(mutex_);
  // (The analysis cannot see that the const one is called on this same object.)
  Entry* find(CacheSpace space, std::string_view key) REQUIRES(mutex_) NO_THREAD_SAFETY_ANALYSIS {
    return const_cast<Entry*>(std::as_const(*this).find(space, key));
  }
  // Drops the entry under the key, if any. Callers hold mutex_ for writing.
  void erase(CacheSpace space, std::string_view key) REQUIRES(mutex_);
  // Makes room for one new entry. Callers hold mutex_ for writing.
  void makeRoom(utils::TimePoint now) REQUIRES(mutex_);

  const size_t capacity_;
  const utils::Clock& clock_;
  mutable utils::SharedMutex mutex_;
  ServerEntries server_ GUARDED_BY(mutex_);
  KeyValueEntries keyValue_ GUARDED_BY(mutex_);
  // Expiry order: expiry time, then key.
  std::set<std::tuple<utils::TimePoint, CacheSpace, std::string>> by_expiry_ GUARDED_BY(mutex_);
  // Every entry once, by its space and the key held by its map (map nodes do
  // not move), for picking one at random.
  std::vector<std::pair<CacheSpace, const std::string*>> slots_ GUARDED_BY(mutex_);
  std::minstd_rand random_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  mutable std::atomic<uint64_t> hits_{0};
  mutable std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> evicted_{0};
};

// Cache keys of the server's own entries (in CacheSpace::kServer).
std::string CacheGetFlowKey(std::string_view flowId);        // "__flow::" + id
std::string CacheGetActiveFlowKey(std::string_view flowId);  // "__flow::active::" + id
std::string CacheGetVarsKey();                               // "__qlt::cached_vars"
std::string CacheGetWebhookKey(std::string_view key);        // "__qlt::webhook_" + key
std::string CacheGetLinkKey(std::string_view key);           // "__qlt::link_" + key
// Cache key of a key-value item (in CacheSpace::kKeyValue): prefix + "::" + key.
std::string CacheStoreItemKey(std::string_view prefix, std::string_view key);

}  // namespace quelta::server
