// The notices of the cluster channel: their payload form and their sending.

#include "pkg/server/runtime/cluster_notices.h"

#include "pkg/db/session.h"
#include "pkg/utils/log.h"

namespace quelta::server {

namespace {

// Room left in a payload for the sender and the kind.
constexpr size_t kMaxNoticeKey = 7800;

// The letter stands for the kind and, for an entry, also for its space, so the payload has no
// separate field for the space. ParseClusterNotice reads the same letters back: the two must
// change together.
char KindLetter(const ClusterNotice& n) {
  switch (n.What) {
    case ClusterNotice::Kind::kDropEntry: return n.Space == CacheSpace::kServer ? 's' : 'k';
    case ClusterNotice::Kind::kDropAll: return '*';
    case ClusterNotice::Kind::kSyncEventTriggers: return 'e';
    case ClusterNotice::Kind::kSyncScheduleTriggers: return 't';
  }
  return '*';
}

}  // namespace

// The sender ends at the first newline when the payload is read back, so a server id must not
// contain one.
std::string FormatClusterNotice(const ClusterNotice& notice) {
  std::string out = notice.Sender;
  out += '\n';
  out += KindLetter(notice);
  if (notice.What == ClusterNotice::Kind::kDropEntry) {
    out += '\n';
    out += notice.Key;
  }
  return out;
}

std::optional<ClusterNotice> ParseClusterNotice(std::string_view payload) {
  const size_t nl = payload.find('\n');
  // There must be at least one byte of sender and a kind byte after the newline. "srv\n" has nl =
  // 3 and size 4, so it is refused; the check also keeps `substr(nl + 2)` within range.
  if (nl == std::string_view::npos || nl == 0 || nl + 1 >= payload.size()) return std::nullopt;
  ClusterNotice n;
  n.Sender = std::string(payload.substr(0, nl));
  const char kind = payload[nl + 1];
  const std::string_view rest = payload.substr(nl + 2);
  switch (kind) {
    case 's':
    case 'k':
      if (rest.empty() || rest[0] != '\n') return std::nullopt;
      n.What = ClusterNotice::Kind::kDropEntry;
      n.Space = kind == 's' ? CacheSpace::kServer : CacheSpace::kKeyValue;
      // The whole remainder is the key, so a key may hold newlines itself: "srv\nk\na\nb" gives
      // the key "a\nb".
      n.Key = std::string(rest.substr(1));
      return n;
    case '*': n.What = ClusterNotice::Kind::kDropAll; break;
    case 'e': n.What = ClusterNotice::Kind::kSyncEventTriggers; break;
    case 't': n.What = ClusterNotice::Kind::kSyncScheduleTriggers; break;
    default: return std::nullopt;
  }
  // A kind without a key must end at its letter: "srv\n*x" is refused.
  if (!rest.empty()) return std::nullopt;
  return n;
}

ClusterNotices::ClusterNotices(std::shared_ptr<db::Pool> db, std::string serverId)
    : db_(std::move(db)), serverId_(std::move(serverId)) {}

void ClusterNotices::DropEntry(CacheSpace space, std::string_view key) const {
  // A key of 7800 bytes still goes out as an entry; from 7801 the wider notice replaces it.
  if (key.size() > kMaxNoticeKey) return send({.Sender = serverId_, .What = ClusterNotice::Kind::kDropAll});
  send({.Sender = serverId_, .What = ClusterNotice::Kind::kDropEntry, .Space = space, .Key = std::string(key)});
}

void ClusterNotices::SyncEventTriggers() const {
  send({.Sender = serverId_, .What = ClusterNotice::Kind::kSyncEventTriggers});
}

void ClusterNotices::SyncScheduleTriggers() const {
  send({.Sender = serverId_, .What = ClusterNotice::Kind::kSyncScheduleTriggers});
}

void ClusterNotices::send(const ClusterNotice& notice) const {
  if (!db_) return;
  if (auto ok = db::Notify(*db_, db::kClusterChannel, FormatClusterNotice(notice)); !ok) {
    log::Warn("[cluster] notice not sent", {log::Err(ok.error()), {"kind", std::string(1, KindLetter(notice))}});
  }
}

}  // namespace quelta::server
