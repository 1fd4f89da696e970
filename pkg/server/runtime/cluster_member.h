#pragma once
// The ClusterMember: this server's place among the servers sharing one database.
// It listens on the cluster channel and hands each peer's notice to the server,
// holds the scheduling lock when it can (the one server that fires schedule
// triggers), and keeps this server's heartbeat row fresh.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "pkg/db/pool.h"
#include "pkg/db/session.h"
#include "pkg/server/runtime/cache.h"

namespace quelta::server {

// The session advisory lock whose holder fires the schedule triggers of a database.
inline constexpr int64_t kSchedulingLockKey = 0x71756c7461;  // "qulta"

// What the member does with the peers' notices and its own changes of state. Each
// is called on the member's thread and must not block for long.
struct ClusterHooks {
  std::function<void(CacheSpace, const std::string&)> DropEntry;  // a peer's write made this entry stale
  std::function<void()> DropAll;                                  // the channel was lost for a while
  std::function<void()> SyncEventTriggers;
  std::function<void()> SyncScheduleTriggers;
};

// Owns a database session of its own (outside the pool) for LISTEN and the
// scheduling lock; a lost session is opened again, and since notices sent
// meanwhile are lost, the cache is dropped whole and both trigger syncs are asked
// for when it comes back. Join and Run belong to one thread (Join first); the
// observers may be called from any thread.
class ClusterMember {
 public:
  ClusterMember(std::shared_ptr<db::Pool> db, std::string serverId, ClusterHooks hooks);
  ClusterMember(const ClusterMember&) = delete;
  ClusterMember& operator=(const ClusterMember&) = delete;

  // Opens the session, listens, tries the scheduling lock and writes the first
  // heartbeat, so a lone server fires schedules from its start. Failures are
  // logged; Run tries again.
  void Join(const std::string& instanceId);
  // Runs until `quit`: notices, reconnects, the lock, heartbeats; then closes the
  // session (freeing the lock) and deletes this server's heartbeat.
  void Run(std::stop_token quit);

  // Whether this server fires schedule triggers now: it holds the lock and its
  // session answered within the last few seconds, so a server cut off from the
  // database stops firing before the database frees the lock for another.
  bool Scheduling() const;
  // Live servers on the database as last counted (this one included; 1 before Join).
  int64_t ServersLive() const { return serversLive_.load(); }

 private:
  using Steady = std::chrono::steady_clock;

  // Opens and listens; on a reopen after a loss, drops everything and asks for syncs.
  bool connect();
  // Drops the session and, with it, the lock.
  void lose(const Error& why);
  // One round: the lock (try or confirm) and, when due, the heartbeat.
  void tend(Steady::time_point now);
  void beat();
  void deliver(const db::Notice& notice);

  const std::shared_ptr<db::Pool> db_;
  const std::string serverId_;
  const ClusterHooks hooks_;
  std::string instanceId_;
  std::string startedAt_;
  std::unique_ptr<db::Session> session_;
  bool everConnected_ = false;
  bool joined_ = false;      // Join has run: a lock gained later asks for a schedule sync
  bool lostSince_ = false;  // a session was lost and not yet reopened
  Steady::time_point nextLockRound_{};
  Steady::time_point nextBeat_{};
  std::atomic<bool> holdsLock_{false};
  std::atomic<int64_t> confirmedAt_{0};  // steady ticks of the last answer on the session while holding the lock
  std::atomic<int64_t> serversLive_{1};
};

}  // namespace quelta::server
