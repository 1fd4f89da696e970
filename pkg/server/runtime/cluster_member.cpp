// This server among its peers: the cluster channel, the scheduling lock and the
// heartbeat.

#include "pkg/server/runtime/cluster_member.h"

#include <thread>

#include "pkg/db/schema_server_state.h"
#include "pkg/server/runtime/cluster_notices.h"
#include "pkg/utils/clock.h"
#include "pkg/utils/log.h"
#include "pkg/utils/times.h"

namespace quelta::server {

namespace {

using namespace std::chrono_literals;

// How long one wait for notices lasts: bounds how late quit is seen.
constexpr auto kNoticeWait = 250ms;
// How often a server without the lock tries it, and the holder confirms it.
constexpr auto kLockRound = 2s;
// A holder whose session has not answered for this long stops firing; the
// database frees the lock of a vanished session only later (its keep-alives give
// up after about 11 seconds), so two servers never fire at once.
constexpr auto kLockConfidence = 5s;
// How often the heartbeat is refreshed, and a lost session reopened.
constexpr auto kBeatEvery = 5s;
constexpr auto kReconnectEvery = 1s;

}  // namespace

ClusterMember::ClusterMember(std::shared_ptr<db::Pool> db, std::string serverId, ClusterHooks hooks)
    : db_(std::move(db)), serverId_(std::move(serverId)), hooks_(std::move(hooks)) {}

bool ClusterMember::Scheduling() const {
  if (!holdsLock_.load()) return false;
  const auto confirmed = Steady::time_point(Steady::duration(confirmedAt_.load()));
  return Steady::now() - confirmed < kLockConfidence;
}

void ClusterMember::Join(const std::string& instanceId) {
  instanceId_ = instanceId;
  startedAt_ = utils::FormatTimeUtc(utils::SystemClock().Now(), 0);
  if (!db_) return;
  connect();
  tend(Steady::now());
  joined_ = true;
}

void ClusterMember::Run(std::stop_token quit) {
  while (!quit.stop_requested()) {
    if (!session_) {
      if (!connect()) {
        // In short steps, so a shutdown meanwhile is not kept waiting.
        for (auto slept = 0ms; slept < kReconnectEvery && !quit.stop_requested(); slept += kNoticeWait) {
          std::this_thread::sleep_for(kNoticeWait);
        }
        continue;
      }
    }
    auto notices = session_->Wait(kNoticeWait);
    if (!notices) {
      lose(notices.error());
      continue;
    }
    for (const db::Notice& n : *notices) deliver(n);
    tend(Steady::now());
  }
  holdsLock_ = false;
  session_.reset();
  if (db_ && !instanceId_.empty()) {
    if (auto ok = db::DeleteHeartbeat(*db_, serverId_); !ok) log::Debug("[cluster] heartbeat not deleted", {log::Err(ok.error())});
  }
}

bool ClusterMember::connect() {
  auto opened = db_->OpenSession();
  if (!opened) {
    if (!lostSince_) log::Warn("[cluster] cannot open the cluster session", {log::Err(opened.error())});
    lostSince_ = true;
    return false;
  }
  if (auto ok = (*opened)->Listen(db::kClusterChannel); !ok) {
    log::Warn("[cluster] cannot listen on the cluster channel", {log::Err(ok.error())});
    lostSince_ = true;
    return false;
  }
  session_ = std::move(*opened);
  nextLockRound_ = {};
  if (everConnected_ && lostSince_) {
    // Notices sent while the channel was lost are gone: nothing cached may be trusted.
    log::Info("[cluster] cluster session back, dropping the cache and syncing triggers");
    hooks_.DropAll();
    hooks_.SyncEventTriggers();
    hooks_.SyncScheduleTriggers();
  }
  everConnected_ = true;
  lostSince_ = false;
  return true;
}

void ClusterMember::lose(const Error& why) {
  log::Warn("[cluster] cluster session lost", {log::Err(why), {"scheduling", holdsLock_.load()}});
  holdsLock_ = false;
  session_.reset();
  lostSince_ = true;
}

void ClusterMember::tend(Steady::time_point now) {
  if (session_ && now >= nextLockRound_) {
    nextLockRound_ = now + kLockRound;
    const bool held = holdsLock_.load();
    auto rows = held ? session_->Query("SELECT true")
                     : session_->Query("SELECT pg_try_advisory_lock($1)", {std::to_string(kSchedulingLockKey)});
    if (!rows) {
      lose(rows.error());
    } else if (held || rows->values.at(0).at(0) == "t") {
      confirmedAt_ = Steady::now().time_since_epoch().count();
      if (!held) {
        holdsLock_ = true;
        log::Info("[cluster] this server now fires the schedule triggers", {{"server_id", serverId_}});
        // Once-off triggers that another server left unfired are found by the sync.
        if (joined_) hooks_.SyncScheduleTriggers();
      }
    }
  }
  if (now >= nextBeat_) {
    nextBeat_ = now + kBeatEvery;
    beat();
  }
}

void ClusterMember::beat() {
  if (!db_ || instanceId_.empty()) return;
  auto live = db::BeatHeartbeat(*db_, serverId_, instanceId_, startedAt_);
  if (!live) {
    log::Debug("[cluster] heartbeat failed", {log::Err(live.error())});
    return;
  }
  serversLive_ = std::max<int64_t>(*live, 1);
}

void ClusterMember::deliver(const db::Notice& notice) {
  auto parsed = ParseClusterNotice(notice.payload);
  if (!parsed || parsed->Sender == serverId_) return;  // our own writes dropped their entries already
  switch (parsed->What) {
    case ClusterNotice::Kind::kDropEntry: hooks_.DropEntry(parsed->Space, parsed->Key); break;
    case ClusterNotice::Kind::kDropAll: hooks_.DropAll(); break;
    case ClusterNotice::Kind::kSyncEventTriggers: hooks_.SyncEventTriggers(); break;
    case ClusterNotice::Kind::kSyncScheduleTriggers: hooks_.SyncScheduleTriggers(); break;
  }
}

}  // namespace quelta::server
