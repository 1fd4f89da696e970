/*
 * Counts failed log-ins in a list kept in order of last failure, with a hash index from key to
 * list position; both change together under one mutex. Locked counts nothing itself, so the caller
 * must report each outcome through Failed or Succeeded. Stale entries go only when their own pair
 * is looked up or capacity pushes them out.
 */
#include "pkg/server/services/login_throttle.h"

#include <algorithm>

namespace quelta::server {

namespace {

// User names are keyed by their first bytes only: a body may carry megabytes of
// one, and names that share these bytes collide only for the one address.
constexpr size_t kKeyedNameBytes = 256;

}  // namespace

LoginThrottle::LoginThrottle(Limits limits) : limits_(limits) {}

std::string LoginThrottle::Key(std::string_view username, std::string_view ip) {
  std::string key(ip);
  // The address comes first and the line break ends it, so a name containing line breaks cannot
  // pass for another address.
  key += '\n';
  key += username.substr(0, kKeyedNameBytes);
  return key;
}

LoginThrottle::Entries::iterator LoginThrottle::Find(const std::string& key, utils::TimePoint now) {
  auto found = index_.find(key);
  if (found == index_.end()) return entries_.end();
  // Copied out because erasing the index node destroys the iterator stored in it.
  auto entry = found->second;
  if (now - entry->quiet_since < limits_.window) return entry;
  index_.erase(found);
  entries_.erase(entry);
  return entries_.end();
}

std::optional<std::chrono::seconds> LoginThrottle::Locked(std::string_view username, std::string_view ip,
                                                          utils::TimePoint now) {
  utils::MutexLock lock(mutex_);
  auto entry = Find(Key(username, ip), now);
  if (entry == entries_.end() || entry->locked_until <= now) return std::nullopt;
  // The wall clock may have been set back: no lock lasts longer than the window.
  entry->locked_until = std::min(entry->locked_until, now + limits_.window);
  auto wait = std::chrono::ceil<std::chrono::seconds>(entry->locked_until - now);
  // A remainder of 200 ms is already rounded up to 1 s; the minimum matters when a zero window
  // cuts the wait to nothing.
  return std::max(wait, std::chrono::seconds(1));
}

void LoginThrottle::Failed(std::string_view username, std::string_view ip, utils::TimePoint now) {
  utils::MutexLock lock(mutex_);
  std::string key = Key(username, ip);
  auto entry = Find(key, now);
  if (entry == entries_.end()) {
    // The emptiness test keeps a capacity of 0 from reading the front of an empty list. The index
    // goes first, as its key is read from the entry being dropped.
    if (entries_.size() >= limits_.capacity && !entries_.empty()) {
      index_.erase(entries_.front().key);
      entries_.pop_front();
    }
    entry = entries_.insert(entries_.end(), Entry{key, 0, now, now});
    index_[key] = entry;
  } else {
    // Splicing relinks the node without moving it, so the iterator in the index stays valid.
    entries_.splice(entries_.end(), entries_, entry);
  }
  ++entry->failures;
  entry->quiet_since = now;
  int over = entry->failures - limits_.free_failures;
  if (over < 0) return;
  std::chrono::seconds lock_for = limits_.window;
  // With the defaults, failure 5 locks for 60 s, 6 for 120, 7 for 240, 8 for 480, and 9 would give
  // 960 but is cut to 900. The bound of 20 keeps the shift within an int.
  if (over < 20) lock_for = std::min(limits_.window, limits_.first_lock * (1 << over));
  entry->locked_until = now + lock_for;
  // Forgetting is timed from the lock's end, so a failure soon after a long lock still continues
  // the doubling.
  entry->quiet_since = entry->locked_until;
}

void LoginThrottle::Succeeded(std::string_view username, std::string_view ip) {
  utils::MutexLock lock(mutex_);
  auto found = index_.find(Key(username, ip));
  if (found == index_.end()) return;
  entries_.erase(found->second);
  index_.erase(found);
}

}  // namespace quelta::server
