#pragma once
// What the servers sharing one database tell each other on the cluster channel:
// a cache entry dropped by a write, the whole cache, a trigger sync. The notice
// form and the sender.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/db/pool.h"
#include "pkg/server/runtime/cache.h"

namespace quelta::server {

// One notice. A plain value.
struct ClusterNotice {
  enum class Kind { kDropEntry, kDropAll, kSyncEventTriggers, kSyncScheduleTriggers };
  std::string Sender;  // the server id of the server that sent it
  Kind What = Kind::kDropAll;
  CacheSpace Space = CacheSpace::kServer;  // kDropEntry only
  std::string Key;                         // kDropEntry only: the entry's cache key
};

// The payload of a notice: sender, a newline, a one-letter kind ("s" / "k": an
// entry of the server's / the key-value space, "*": everything, "e" / "t": an
// event / schedule trigger sync), and for an entry a newline and its key.
std::string FormatClusterNotice(const ClusterNotice& notice);
// The notice of a payload, or nothing for a payload that is none of ours.
std::optional<ClusterNotice> ParseClusterNotice(std::string_view payload);

// Sends this server's notices through the pool. A key too long for a notice
// payload (the database takes under 8000 bytes) is sent as "drop everything",
// so a peer never keeps an entry that a write made stale. Shared by every thread.
class ClusterNotices {
 public:
  // `db` may be null (then nothing is sent); `serverId` names this server.
  ClusterNotices(std::shared_ptr<db::Pool> db, std::string serverId);

  const std::string& ServerId() const { return serverId_; }
  // Tell every other server to drop the entry under `key` / to sync triggers. A
  // notice that cannot be sent is logged: the peers' entries then expire by age.
  void DropEntry(CacheSpace space, std::string_view key) const;
  void SyncEventTriggers() const;
  void SyncScheduleTriggers() const;

 private:
  void send(const ClusterNotice& notice) const;

  const std::shared_ptr<db::Pool> db_;
  const std::string serverId_;
};

}  // namespace quelta::server
