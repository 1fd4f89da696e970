// The retention clean-up: old and due events, finished once-off schedule
// triggers and expired key-value items.

#include <atomic>
#include <chrono>

#include "pkg/db/schema_event.h"
#include "pkg/db/schema_run_history.h"
#include "pkg/db/schema_store.h"
#include "pkg/db/schema_trigger_schedule.h"
#include "pkg/server/server.h"
#include "pkg/utils/duration.h"
#include "pkg/utils/log.h"
#include "pkg/utils/times.h"

namespace quelta::server {

namespace {

// The cut-off of a retention setting, or nothing (logged) when it does not parse.
std::optional<utils::TimePoint> CutOff(const std::string& retention, utils::TimePoint now, const char* parseWarning) {
  auto d = utils::ParseDuration(retention);
  if (!d) {
    log::Warn(parseWarning, {log::Err(d.error())});
    return std::nullopt;
  }
  return now - *d;
}

std::string Seconds(utils::TimePoint t) { return utils::FormatTime(t, 0); }

// Rows one run-history delete takes at most: a statement never holds many rows'
// locks or runs long beside the writer's inserts.
constexpr std::int64_t kRunDeleteBatch = 5000;

// Runs `step` (one batched delete) until it deletes less than a batch, fails,
// or the server begins to shut down (the rest waits for the next clean-up);
// gives the rows deleted, logging a failure under `what`.
template <class Step>
std::int64_t DeleteInBatches(const std::atomic<bool>& stopping, const char* what, Step&& step) {
  std::int64_t total = 0;
  while (!stopping) {
    auto n = step();
    if (!n) {
      log::Warn(what, {log::Err(n.error())});
      return total;
    }
    total += *n;
    if (*n < kRunDeleteBatch) return total;
  }
  return total;
}

}  // namespace

void Server::TaskDbRetentionCleanupLocking() {
  if (!Db) return;
  const utils::TimePoint now = Clock.Now();
  cleanRetainedRows(now);
  cleanRunHistory(now);
}

void Server::cleanRetainedRows(utils::TimePoint now) {
  const std::string& events = Opts.RetentionPeriodEvents;
  const std::string& schedules = Opts.RetentionPeriodSchedules;

  // Each statement on its own: a failure is logged and the next one still runs.
  if (!events.empty()) {
    if (auto before = CutOff(events, now, "[db:cleanup] failed to parse QUELTA_RETENTION_PERIOD_EVENTS")) {
      auto n = db::DeleteEventsBefore(*Db, *before);
      if (!n) {
        log::Warn("[db:cleanup] event cleanup error", {log::Err(n.error())});
      } else if (*n > 0) {
        log::Debug("[db:cleanup] event cleanup", {{"deleted", *n}, {"before", Seconds(*before)}, {"retention", events}});
      }
    }
  }
  if (auto n = db::DeleteEventsPastCleanup(*Db); !n) {
    log::Warn("[db:cleanup] custom retention event cleanup error", {log::Err(n.error())});
  } else if (*n > 0) {
    log::Debug("[db:cleanup] event cleanup", {{"deleted", *n}, {"retention", "custom"}});
  }
  if (!schedules.empty()) {
    if (auto before = CutOff(schedules, now, "[db:cleanup] failed to parse QUELTA_RETENTION_PERIOD_SCHEDULES")) {
      auto n = db::DeleteFinishedOnceSchedules(*Db, *before);
      if (!n) {
        log::Warn("[db:cleanup] schedule cleanup error", {log::Err(n.error())});
      } else if (*n > 0) {
        log::Debug("[db:cleanup] schedule cleanup",
                   {{"deleted", *n}, {"before", Seconds(*before)}, {"retention", schedules}});
      }
    }
  }
  if (auto n = db::DeleteExpiredStoreItems(*Db); !n) {
    log::Warn("[db:cleanup] persistent store cleanup error", {log::Err(n.error())});
  } else if (*n > 0) {
    log::Debug("[db:cleanup] persistent store cleanup", {{"deleted", *n}});
  }
}

void Server::cleanRunHistory(utils::TimePoint now) {
  std::int64_t deleted =
      DeleteInBatches(IsShuttingDown, "[db:cleanup] run history cleanup error (deleted flows)",
                      [&] { return db::DeleteRunsOfDeletedFlows(*Db, kRunDeleteBatch); });
  const std::string& runs = Opts.RetentionPeriodRuns;
  if (!runs.empty()) {
    if (auto before = CutOff(runs, now, "[db:cleanup] failed to parse QUELTA_RETENTION_PERIOD_RUNS")) {
      deleted += DeleteInBatches(IsShuttingDown, "[db:cleanup] run history cleanup error (age)",
                                 [&] { return db::DeleteRunsBefore(*Db, *before, kRunDeleteBatch); });
    }
  }
  if (Opts.RetentionRunsPerFlow > 0) {
    auto flows = db::FlowsWithRunsBeyond(*Db, Opts.RetentionRunsPerFlow);
    if (!flows) log::Warn("[db:cleanup] run history cleanup error (count)", {log::Err(flows.error())});
    for (const std::string& flow : flows ? *flows : std::vector<std::string>{}) {
      if (IsShuttingDown) break;
      auto cut = db::FindRunCut(*Db, flow, Opts.RetentionRunsPerFlow);
      if (!cut) log::Warn("[db:cleanup] run history cleanup error (count)", {log::Err(cut.error())});
      if (!cut || !*cut) continue;
      deleted += DeleteInBatches(IsShuttingDown, "[db:cleanup] run history cleanup error (count)",
                                 [&] { return db::DeleteRunsUpTo(*Db, flow, **cut, kRunDeleteBatch); });
    }
  }
  if (deleted > 0) log::Debug("[db:cleanup] run history cleanup", {{"deleted", deleted}, {"retention", runs}});
}

}  // namespace quelta::server
