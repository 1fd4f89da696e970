// STAND-IN, replaced by events.cpp and scheduler.cpp (event bus, event
// triggers, schedule triggers): just enough of the event loop and the event
// store for the server's life cycle to run. Triggers are never run here.

#include <chrono>
#include <thread>

#include "pkg/db/record.h"
#include "pkg/db/schema_event.h"
#include "pkg/server/server.h"
#include "pkg/utils/log.h"

namespace quelta::server {

// Each event is handed to its own detached thread, so a slow database write does not delay the
// next receive. Events may therefore be saved in another order than they arrived.
void Server::EventHandlerLoop() {
  log::Debug("[events] processor starting");
  ChEventOpen.Raise();
  while (!ChEventClose.Raised()) {
    // The 20 ms limit bounds how long a raised ChEventClose goes unnoticed while no events arrive.
    auto event = ChEventInbound->ReceiveFor(std::chrono::milliseconds(20));
    if (!event) continue;
    // Counted before the thread starts; counting inside it would let a waiter see zero while a
    // worker is about to run.
    EventProcessorWg.Add();
    // The worker owns its event, since the loop's variable is gone by the next iteration.
    std::thread([this, e = std::move(*event)] {
      utils::WaitGroupDone done(EventProcessorWg);
      eventProcess(e);
    }).detach();
  }
  log::Trace("[events] handler stopped");
  // Confirms that receiving has ended. Workers may still be saving events; EventProcessorWg tracks
  // those.
  ChEventCloseConfirmed.Raise();
}

// Runs on a worker thread. An event that is not persistent, or a server without a database, leaves
// no row.
void Server::eventProcess(const events::TEvent& event) {
  if (!event.Persistent || !Db) return;
  db::SchemaEvent row;
  auto id = db::Uuid::Parse(event.Id);
  // An id that does not parse leaves the row's default Id in place, and the event is still saved.
  if (id) row.Id = *id;
  row.Timestamp = event.Timestamp;
  row.Kind = std::string(event.Kind);
  row.EventType = event.EventType;
  row.Persistent = true;
  row.Source = event.Source;
  row.SourceId = event.SourceId;
  // Data with no JSON form is stored as an empty object, so the rest of the event is kept.
  if (event.Data) row.Data = db::RawJson{utils::WriteJson(Json(*event.Data)).value_or("{}")};
  row.SourceFlowId = event.SourceFlowId;
  row.OriginFlowId = event.OriginFlowId;
  row.OriginTriggerId = event.OriginTriggerId;
  row.CleanupAt = event.CleanupAt;
  if (auto ok = db::Create(*Db, row); !ok) log::Error("[events] failed to save persistent event", {log::Err(ok.error())});
}

// Two outcomes differ here: a missing channel is an error, while a send the channel refuses is
// logged and gives false.
Result<bool> Server::EventPush(events::TEvent event) {
  if (!ChEventInbound) return Fail("server is not accepting events");
  // Copied first because the event is moved into the send, and the warning still needs its type.
  const std::string type = event.EventType;
  if (!ChEventInbound->TrySend(std::move(event))) {
    log::Warn("[events] dropped, send failed", {{"type", type}});
    return false;
  }
  return true;
}

// Folds both EventPush outcomes into one false, so callers cannot tell a missing channel from a
// dropped event.
bool Server::SysEvent(const std::string& type, std::shared_ptr<Json::object_t> data) {
  auto pushed = EventPush(events::CreateSystem(type).SetData(std::move(data)).Wrap());
  return pushed && *pushed;
}

// The persistent mark is what makes eventProcess write a row for the event.
bool Server::SysEventP(const std::string& type, std::shared_ptr<Json::object_t> data) {
  auto pushed = EventPush(events::CreateSystem(type).SetData(std::move(data)).SetPersistent(true).Wrap());
  return pushed && *pushed;
}

bool Server::SysEventPExpiry(const std::string& type, std::optional<utils::TimePoint> cleanupAt,
                             std::shared_ptr<Json::object_t> data) {
  auto pushed = EventPush(
      events::CreateSystem(type).SetData(std::move(data)).SetPersistent(true).SetCleanupAt(cleanupAt).Wrap());
  return pushed && *pushed;
}

void Server::TaskSyncEventTriggersLocking() {}
void Server::EventProcessTriggersLocking(const events::TEvent&) {}
void Server::EventProcessTriggerFlow(const db::SchemaTriggerEvent&, const events::TEvent&) {}
void Server::OnEventTriggerFail(const Error&, const db::SchemaTriggerEvent&, const events::TEvent&) {}
void Server::DisableEventTrigger(const std::string&, const db::SchemaTriggerEvent&) {}

void Server::TaskSyncSchedulerLocking() {}
Result<void> Server::SyncSchedulerCache() { return {}; }
Result<void> Server::SyncSchedulerJobs() { return {}; }
Result<int64_t> Server::DbExpireSchedules() { return 0; }
void Server::TaskRunScheduleTriggerLocking(const std::string&) {}
void Server::OnScheduleTriggerFail(const Error&, const db::SchemaTriggerSchedule&) {}
void Server::DisableScheduleTrigger(const std::string&, const db::SchemaTriggerSchedule&) {}
void Server::setSchedulerSyncBusy(bool busy) { SchedulerSyncBusy = busy; }

}  // namespace quelta::server
