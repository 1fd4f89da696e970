#pragma once
// Throttling of log-in guessing: failed log-ins are counted per user name and
// client address together, so a guesser is slowed down while the same user
// logging in from elsewhere is not.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/utils/mutex.h"
#include "pkg/utils/times.h"

namespace quelta::server {

// The failures of recent log-ins, in memory and bounded: beyond `capacity`
// pairs, the one whose last failure is oldest is forgotten first. May be shared
// between threads.
class LoginThrottle {
 public:
  struct Limits {
    int free_failures = 5;                 // failures in a row before the first lock
    std::chrono::seconds first_lock{60};   // doubled by each further failure
    std::chrono::seconds window{15 * 60};  // the longest lock; failures this long past it are forgotten
    size_t capacity = 10000;
  };

  LoginThrottle() : LoginThrottle(Limits{}) {}
  explicit LoginThrottle(Limits limits);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Gives how long the pair must wait before its next try (whole seconds, at
  // least 1); none when it may try now.
  std::optional<std::chrono::seconds> Locked(std::string_view username, std::string_view ip, utils::TimePoint now);
  // Counts a failed log-in of the pair. The `free_failures`-th and every later
  // one lock the pair: first for `first_lock`, then each time twice as long, up
  // to `window`. Failures are forgotten once `window` has passed since the last
  // one (or since its lock ended) without another.
  void Failed(std::string_view username, std::string_view ip, utils::TimePoint now);
  // Forgets the pair's failures.
  void Succeeded(std::string_view username, std::string_view ip);

 private:
  struct Entry {
    std::string key;
    int failures = 0;
    utils::TimePoint quiet_since;   // the last failure or, when later, the end of its lock
    utils::TimePoint locked_until;  // in the past when not locked
  };
  using Entries = std::list<Entry>;  // oldest failure first

  static std::string Key(std::string_view username, std::string_view ip);
  // Gives the pair's entry, dropping it when its failures are forgotten by `now`.
  Entries::iterator Find(const std::string& key, utils::TimePoint now) REQUIRES(mutex_);

  const Limits limits_;
  utils::Mutex mutex_;
  Entries entries_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, Entries::iterator> index_ GUARDED_BY(mutex_);
};

}  // namespace quelta::server
