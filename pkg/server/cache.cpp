// The bounded store cache, its keys and the cached flow definition.

#include "pkg/server/cache.h"


#include "pkg/utils/log.h"

namespace quelta::server {

// ---- CachedFlow ----

CachedFlow::CachedFlow(flow::TFlow definition) : prepared_(engine2::PrepareFlow(definition)) {
  // Only a definition that failed to prepare is kept here. A valid one is already held by the
  // prepared form, and storing it again would double its memory.
  if (!prepared_) invalid_ = std::move(definition);
}

// ---- Cache ----

Cache::Cache(size_t capacity, const utils::Clock& clock) : capacity_(capacity), clock_(clock) {}

namespace {

// The time to live in whole seconds, rounded up.
std::chrono::seconds RoundUp(std::chrono::nanoseconds ttl) {
  // Rounding up means an entry never lives shorter than asked: 1500 ms becomes 2 s.
  auto s = std::chrono::ceil<std::chrono::seconds>(ttl);
  return s;
}

}  // namespace

bool Cache::Set(CacheSpace space, std::string_view key, CacheValue value, std::chrono::nanoseconds ttl) {
  const utils::TimePoint now = clock_.Now();
  std::unique_lock lock(mutex_);
  auto it = entries_.find(KeyView{space, key});
  // The old entry goes before any refusal, so a Set that returns false still removes the earlier
  // value and no reader sees outdated data. It also frees the key's own slot, so replacing a key
  // in a full cache pushes out no other entry.
  if (it != entries_.end()) Erase(it);
  if (closed_ || ttl <= std::chrono::nanoseconds::zero()) return false;
  if (entries_.size() >= capacity_) MakeRoom(now);
  const utils::TimePoint expires = now + RoundUp(ttl);
  auto [pos, _] = entries_.emplace(Key{space, std::string(key)}, Entry{std::move(value), expires});
  // Every entry has exactly one row in this expiry index, and the two must change together under
  // the exclusive lock. The row is made from the stored key, not from the caller's view.
  by_expiry_.emplace(expires, space, pos->first.second);
  return true;
}

std::optional<CacheValue> Cache::Get(CacheSpace space, std::string_view key) const {
  const utils::TimePoint now = clock_.Now();
  std::shared_lock lock(mutex_);
  auto it = entries_.find(KeyView{space, key});
  // An entry is already a miss at the very instant it expires. It is left in place, because the
  // shared lock allows no erasing; a later Set, Del or MakeRoom removes it.
  if (it == entries_.end() || it->second.expires <= now) {
    // Many readers can be here at once under the shared lock, so the counters have to be atomic.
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
    // Keys are sorted by space and then text, so all matches lie side by side and the first key
    // that differs ends the scan.
    if (it->first.first != space || !it->first.second.starts_with(prefix)) break;
    // Expired entries are passed over without using up the limit.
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
  // Size takes the lock itself, so Stats must not be called with the mutex held. The counters are
  // read one by one and may be from slightly different moments while others use the cache.
  s.Items = Size();
  s.Hits = hits_.load();
  s.Misses = misses_.load();
  s.Evicted = evicted_.load();
  return s;
}

void Cache::Close() {
  std::unique_lock lock(mutex_);
  // The flag stays set, so later calls to Set store nothing and Get simply misses.
  closed_ = true;
  entries_.clear();
  by_expiry_.clear();
}

// The caller must hold the exclusive lock. The index is ordered by expiry, so its first row is
// always the next to go.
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
  // The index row must be erased first, as its key is read from the entry that the next line
  // destroys.
  by_expiry_.erase(std::make_tuple(it->second.expires, it->first.first, it->first.second));
  entries_.erase(it);
}

// ---- Keys ----

std::string CacheGetFlowKey(std::string_view flowId) { return "__flow::" + std::string(flowId); }
std::string CacheGetActiveFlowKey(std::string_view flowId) { return "__flow::active::" + std::string(flowId); }
std::string CacheGetVarsKey() { return "__qlt::cached_vars"; }
std::string CacheGetWebhookKey(std::string_view key) { return "__qlt::webhook_" + std::string(key); }
std::string CacheGetLinkKey(std::string_view key) { return "__qlt::link_" + std::string(key); }
// The "::" between the parts lets a prefix scan for "p::" find "p::a::deep" and hand back
// "a::deep", while leaving out "px::c".
std::string CacheStoreItemKey(std::string_view prefix, std::string_view key) {
  std::string k(prefix);
  k += "::";
  k += key;
  return k;
}

}  // namespace quelta::server
