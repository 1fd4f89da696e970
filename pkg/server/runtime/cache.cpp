// The bounded store cache, its keys and the cached flow definition.

#include "pkg/server/runtime/cache.h"

#include "pkg/registry/registry.h"
#include "pkg/utils/log.h"

namespace quelta::server {

// ---- CachedFlow ----

CachedFlow::CachedFlow(flow::TFlow definition, const registry::Registry& types, int64_t revision)
    : prepared_(engine2::PrepareFlow(definition, types)), revision_(revision) {
  // PrepareFlow is handed the definition without a move, so after a failure it is still whole and
  // can be kept here for Def() to return.
  if (!prepared_) invalid_ = std::move(definition);
  // Has to follow the line above, since Def() reads invalid_ when preparation failed. An id that
  // does not parse leaves id_ as it was initialised.
  if (auto id = db::Uuid::Parse(Def().Id)) id_ = std::move(*id);
}

// ---- Cache ----

Cache::Cache(size_t capacity, const utils::Clock& clock) : capacity_(capacity), clock_(clock) {}

namespace {

// The time to live in whole seconds, rounded up.
std::chrono::seconds RoundUp(std::chrono::nanoseconds ttl) {
  // 1 ns becomes 1 s and 1500 ms becomes 2 s, so an entry can outlive the time asked for by just
  // under a second but never falls short of it.
  auto s = std::chrono::ceil<std::chrono::seconds>(ttl);
  return s;
}

}  // namespace

bool Cache::Set(CacheSpace space, std::string_view key, CacheValue value, std::chrono::nanoseconds ttl) {
  const utils::TimePoint now = clock_.Now();
  utils::WriterLock lock(mutex_);
  // emplace would keep an existing entry, so the old one goes first. That also frees its place:
  // replacing a key in a full cache evicts nothing.
  erase(space, key);
  if (closed_ || ttl <= std::chrono::nanoseconds::zero()) return false;
  if (server_.size() + keyValue_.size() >= capacity_) makeRoom(now);
  const utils::TimePoint expires = now + RoundUp(ttl);
  // The slot number is the index that emplace_back gives the new pair below; nothing may touch
  // slots_ in between.
  Entry entry{std::move(value), expires, slots_.size()};
  // Points at the map's own copy of the key, because the caller's text may be gone after the call.
  const std::string* held = space == CacheSpace::kServer
                                ? &server_.emplace(std::string(key), std::move(entry)).first->first
                                : &keyValue_.emplace(std::string(key), std::move(entry)).first->first;
  slots_.emplace_back(space, held);
  by_expiry_.emplace(expires, space, std::string(key));
  return true;
}

std::optional<CacheValue> Cache::Get(CacheSpace space, std::string_view key) const {
  const utils::TimePoint now = clock_.Now();
  utils::ReaderLock lock(mutex_);
  const Entry* e = find(space, key);
  // An entry is already dead at the instant it expires, as in makeRoom. It stays in place, because
  // removing it would need the writer lock.
  if (!e || e->expires <= now) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  return e->value;
}

void Cache::Del(CacheSpace space, std::string_view key) {
  utils::WriterLock lock(mutex_);
  erase(space, key);
}

std::vector<std::string> Cache::KeysWithPrefix(std::string_view prefix, size_t limit) const {
  const utils::TimePoint now = clock_.Now();
  std::vector<std::string> keys;
  utils::ReaderLock lock(mutex_);
  // Keys sharing a prefix are neighbours in the ordered map, so the walk starts at the first and
  // ends at the first that differs. Expired items do not count towards `limit`.
  for (auto it = keyValue_.lower_bound(prefix); it != keyValue_.end() && keys.size() < limit; ++it) {
    if (!it->first.starts_with(prefix)) break;
    if (it->second.expires <= now) continue;
    keys.push_back(it->first.substr(prefix.size()));
  }
  return keys;
}

size_t Cache::Size() const {
  utils::ReaderLock lock(mutex_);
  return server_.size() + keyValue_.size();
}

CacheStats Cache::Stats() const {
  CacheStats s;
  // Size takes the lock itself and the counters are read after it, so the figures may come from
  // slightly different moments.
  s.Items = Size();
  s.Hits = hits_.load();
  s.Misses = misses_.load();
  s.Evicted = evicted_.load();
  return s;
}

void Cache::Clear() {
  utils::WriterLock lock(mutex_);
  // All four containers are emptied under one lock, since slots_ points into the maps' keys. The
  // hit, miss and eviction counts carry on.
  server_.clear();
  keyValue_.clear();
  by_expiry_.clear();
  slots_.clear();
}

void Cache::Close() {
  utils::WriterLock lock(mutex_);
  closed_ = true;
  server_.clear();
  keyValue_.clear();
  by_expiry_.clear();
  slots_.clear();
}

const Cache::Entry* Cache::find(CacheSpace space, std::string_view key) const {
  if (space == CacheSpace::kServer) {
    auto it = server_.find(key);
    return it == server_.end() ? nullptr : &it->second;
  }
  auto it = keyValue_.find(key);
  return it == keyValue_.end() ? nullptr : &it->second;
}

void Cache::erase(CacheSpace space, std::string_view key) {
  const Entry* e = find(space, key);
  if (!e) return;
  // Needs the stored expiry to find its tuple, so it runs while the entry still exists.
  by_expiry_.erase(std::make_tuple(e->expires, space, std::string(key)));
  // The last slot moves into the freed one.
  const size_t slot = e->slot;
  // With five slots and slot 1 freed, the pair in slot 4 moves to 1, its entry is told so, and the
  // tail is popped. A freed last slot is just popped.
  if (slot + 1 != slots_.size()) {
    slots_[slot] = slots_.back();
    find(slots_[slot].first, *slots_[slot].second)->slot = slot;
  }
  slots_.pop_back();
  if (space == CacheSpace::kServer) {
    server_.erase(server_.find(key));
  } else {
    keyValue_.erase(keyValue_.find(key));
  }
}

void Cache::makeRoom(utils::TimePoint now) {
  // Expired entries first: they cost nothing to lose. Copies of the key, since
  // erasing drops the one in by_expiry_.
  while (!by_expiry_.empty() && std::get<0>(*by_expiry_.begin()) <= now) {
    auto [expires, space, key] = *by_expiry_.begin();
    erase(space, key);
  }
  // Then live entries at random.
  while (server_.size() + keyValue_.size() >= capacity_ && !slots_.empty()) {
    // One draw covers both spaces, so each loses entries in proportion to its share: with 15000 of
    // 20000 entries, three evictions in four on average.
    const auto& [space, key] = slots_[random_() % slots_.size()];
    erase(space, std::string(*key));
    evicted_.fetch_add(1, std::memory_order_relaxed);
  }
}

// ---- Keys ----

std::string CacheGetFlowKey(std::string_view flowId) { return "__flow::" + std::string(flowId); }
std::string CacheGetActiveFlowKey(std::string_view flowId) { return "__flow::active::" + std::string(flowId); }
std::string CacheGetVarsKey() { return "__qlt::cached_vars"; }
std::string CacheGetWebhookKey(std::string_view key) { return "__qlt::webhook_" + std::string(key); }
std::string CacheGetLinkKey(std::string_view key) { return "__qlt::link_" + std::string(key); }
// "cart" and "42" give "cart::42"; KeysWithPrefix cuts off exactly the text it is given, so it
// takes "cart::" to get "42" back.
std::string CacheStoreItemKey(std::string_view prefix, std::string_view key) {
  std::string k(prefix);
  k += "::";
  k += key;
  return k;
}

}  // namespace quelta::server
