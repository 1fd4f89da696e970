// The event bus: the event loop with its workers and trigger runners, pushing
// and raising events, storing persistent events, and the event triggers (sync,
// matching with loop prevention, runs, result events, switching a trigger off).

#include "pkg/server/runtime/events.h"

#include <algorithm>
#include <exception>
#include <semaphore>
#include <thread>
#include <vector>

#include "pkg/data/constructors.h"
#include "pkg/db/record.h"
#include "pkg/db/schema_event.h"
#include "pkg/server/runtime/server_metrics.h"
#include "pkg/server/runtime/task_runner.h"
#include "pkg/server/runtime/trigger_run.h"
#include "pkg/utils/duration.h"
#include "pkg/utils/log.h"
#include "pkg/utils/utils.h"

namespace quelta::server {

using namespace std::chrono_literals;

std::optional<utils::TimePoint> TriggerEventCleanupAt(const std::optional<std::string>& retention,
                                                      utils::TimePoint now) {
  if (!retention || retention->empty()) return std::nullopt;
  auto d = utils::ParseDuration(*retention);
  if (!d) return std::nullopt;
  return now + *d;
}

Json EventTriggerInputData(const events::TEvent& event) {
  if (event.Data) return Json(*event.Data);
  return event.Kind == events::kKindSystem ? Json(nullptr) : Json::object();
}

double RunDurationMs(std::chrono::nanoseconds elapsed) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return static_cast<double>(micros) / 1000.0;
}

void PushTriggerEvent(EventBus& bus, const std::string& type, const TriggerSubject& t, Json::object_t data) {
  (void)bus.EventPush(events::Create(type)
                          .SetPersistent(true)
                          .SetOriginTriggerId(t.Id)
                          .SetCleanupAt(TriggerEventCleanupAt(t.EventRetention, bus.Now()))
                          .SetData(std::make_shared<Json::object_t>(std::move(data)))
                          .Wrap(),
                      kTriggerResultWait);
}

void PushTriggerFailed(EventBus& bus, const std::string& kind, const TriggerSubject& t, const Error& err,
                       Json::object_t extra) {
  extra.insert({{"trigger_id", t.Id}, {"flow_id", t.FlowId}, {"error", err.message}});
  PushTriggerEvent(bus, "trigger." + kind + ".failed", t, std::move(extra));
}

void FinishTriggerDisable(EventBus& bus, const std::string& logPrefix, const std::string& kind,
                          const TriggerSubject& t, const std::string& reason, const Result<std::int64_t>& changed) {
  if (!changed) {
    log::Error(logPrefix + " failed to disable trigger", {log::Err(changed.error()), {"trigger_id", utils::ShortId(t.Id)}});
    return;
  }
  if (*changed == 0) return;
  PushTriggerEvent(bus, "trigger." + kind + ".disabled", t,
                   {{"trigger_id", t.Id}, {"flow_id", t.FlowId}, {"reason", reason}});
  if (!bus.RequestTriggerSync()) {
    log::Warn(logPrefix + " event trigger sync request channel full/closed");
  }
}

Json::object_t RunResultData(const std::string& flowId, const std::string& flowName, double durationMs,
                             const std::string& status, const std::string& statusMessage) {
  return {{"error", nullptr},        {"flow_id", flowId}, {"flow_name:", flowName},
          {"duration_ms", durationMs}, {"ok", false},       {"status", status},
          {"status_msg", statusMessage}};
}

std::optional<std::string> SettleRunResult(Json::object_t& data, const Result<void>& ran, const std::string& kind,
                                           bool disableOkEvents, bool disableErrorEvents) {
  if (!ran) {
    if (disableErrorEvents) return std::nullopt;
    data["error"] = ran.error().message;
    return "trigger." + kind + ".error";
  }
  if (disableOkEvents) return std::nullopt;
  data["ok"] = true;
  return "trigger." + kind + ".ok";
}

namespace {

// How often the loop looks at its close request while no event arrives.
constexpr auto kLoopPollInterval = 20ms;
// How long start and stop wait for the loop's confirmation.
constexpr auto kLoopConfirmLimit = 5s;
// Events one worker stores with one statement at most.
constexpr size_t kEventStoreBatch = 1000;
// How long the loop waits for another event while every worker is busy, before it
// looks for a free worker again.
constexpr auto kBatchGatherInterval = 1ms;

// Runs `step` for one event in a worker or runner; nothing thrown leaves the thread.
template <class Step>
void EventGuarded(const events::TEvent& event, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log::Error("[events] event processing failed", {log::Err(e.what()), {"type", event.EventType}});
  } catch (...) {
    log::Error("[events] event processing failed", {{"type", event.EventType}});
  }
}

db::SchemaEvent EventRow(const events::TEvent& event, std::string dataJson) {
  db::SchemaEvent row;
  if (auto id = db::Uuid::Parse(event.Id)) row.Id = *id;
  row.Timestamp = event.Timestamp;
  row.Kind = std::string(event.Kind);
  row.EventType = event.EventType;
  row.Persistent = true;
  row.Source = event.Source;
  row.SourceId = event.SourceId;
  row.Data = db::RawJson{std::move(dataJson)};
  row.SourceFlowId = event.SourceFlowId;
  row.OriginFlowId = event.OriginFlowId;
  row.OriginTriggerId = event.OriginTriggerId;
  row.CleanupAt = event.CleanupAt;
  return row;
}

}  // namespace

EventBus::EventBus(std::shared_ptr<db::Pool> db, const utils::Clock& clock, StoreCache& store,
                   const std::atomic<bool>& shuttingDown)
    : db_(std::move(db)), clock_(clock), store_(store), shuttingDown_(shuttingDown) {}

EventBus::~EventBus() {
  if (!loop_.joinable()) return;
  closeRequested_.Raise();
  loop_.join();
}

Result<void> EventBus::Start() {
  loop_ = std::thread([this] { RunGuarded("[events]", "event loop", [this] { EventHandlerLoop(); }); });
  if (!opened_.WaitFor(kLoopConfirmLimit)) return Fail("event processor did not confirm startup within 5 seconds");
  return {};
}

void EventBus::Stop() {
  closeRequested_.Raise();
  // A loop that never started has nothing to confirm.
  if (loop_.joinable() && !closeConfirmed_.WaitFor(kLoopConfirmLimit)) {
    log::Warn("[shutdown] event processor did not confirm shutdown within 5 seconds");
  }
  log::Debug("[shutdown] finishing in-flight event processing...");
  inFlight_.Wait();
}

void EventBus::Drain() {
  while (auto event = inbound_.TryReceive()) {
    RunGuarded("[events]", "drain", [&] { eventProcess(*event); });
    std::this_thread::sleep_for(50ms);
  }
}

void EventBus::EventHandlerLoop() {
  log::Debug("[events] processor starting");
  // The loop hands a free worker all events that arrived since the last hand-over (up
  // to kEventStoreBatch), which the worker stores with one statement: under load the
  // batches grow instead of the inbound queue, which drops events once full. Trigger
  // runs wait in a queue of their own for the runners.
  std::counting_semaphore<kEventWorkers> idle(kEventWorkers);
  utils::Channel<std::vector<events::TEvent>> work(kEventWorkers);
  utils::Channel<events::TEvent> triggerRuns(kEventTriggerQueueCapacity);
  std::vector<std::thread> workers, runners;
  workers.reserve(kEventWorkers);
  runners.reserve(kEventTriggerRunners);
  for (int i = 0; i < kEventWorkers; ++i) {
    workers.emplace_back([this, &work, &triggerRuns, &idle] {
      while (auto batch = work.Receive()) {
        utils::WaitGroupDone done(inFlight_);
        std::vector<std::vector<std::string>> listening;
        try {
          listening = eventStore(*batch);
        } catch (const std::exception& e) {
          log::Error("[events] event processing failed", {log::Err(e.what()), {"events", batch->size()}});
        } catch (...) {
          log::Error("[events] event processing failed", {{"events", batch->size()}});
        }
        idle.release();
        for (size_t k = 0; k < listening.size(); ++k) {
          const events::TEvent& event = (*batch)[k];
          EventGuarded(event, [&] {
            if (listening[k].empty()) return;
            inFlight_.Add();
            Metrics().TriggerRunsWaiting.Add(1);  // before the hand-over: a runner may take it at once
            if (triggerRuns.TrySend(event)) return;
            Metrics().TriggerRunsWaiting.Add(-1);
            inFlight_.Done();
            for (const std::string& trigger : listening[k]) {
              log::Warn("[events:trigger] run dropped, too many waiting",
                        {{"event_id", event.Id}, {"trigger_id", trigger}, {"type", event.EventType}});
            }
          });
        }
      }
    });
  }
  for (int i = 0; i < kEventTriggerRunners; ++i) {
    runners.emplace_back([this, &triggerRuns] {
      while (auto event = triggerRuns.Receive()) {
        Metrics().TriggerRunsWaiting.Add(-1);
        utils::WaitGroupDone done(inFlight_);
        EventGuarded(*event, [&] { EventProcessTriggersLocking(*event); });
      }
    });
  }
  opened_.Raise();

  while (!closeRequested_.Raised()) {
    auto event = inbound_.ReceiveFor(kLoopPollInterval);
    if (!event) continue;
    std::vector<events::TEvent> batch;
    batch.push_back(std::move(*event));
    // Until a worker is free, everything that arrives joins the batch (up to
    // kEventStoreBatch), so a stall of the workers fills the batch before the queue.
    for (;;) {
      while (batch.size() < kEventStoreBatch) {
        auto more = inbound_.TryReceive();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      if (idle.try_acquire()) break;
      if (batch.size() >= kEventStoreBatch) {
        idle.acquire();
        break;
      }
      if (auto more = inbound_.ReceiveFor(kBatchGatherInterval)) batch.push_back(std::move(*more));
    }
    // Counted before the hand-over: shutdown waits for the batch from here on. A free
    // worker was taken above, so the queue has room.
    inFlight_.Add();
    if (!work.TrySend(std::move(batch))) {
      inFlight_.Done();
      idle.release();
    }
  }
  log::Trace("[events] handler stopped");
  closeConfirmed_.Raise();
  // Events in hand finish in their workers, and queued trigger runs in the runners; the
  // rest of the inbound queue is drained by shutdown.
  work.Close();
  for (auto& w : workers) w.join();
  triggerRuns.Close();
  for (auto& r : runners) r.join();
}

Result<bool> EventBus::EventPush(events::TEvent event, std::chrono::milliseconds waitForRoom) {
  const std::string type = event.EventType;
  const bool queued = waitForRoom.count() > 0 ? inbound_.SendFor(std::move(event), waitForRoom)
                                              : inbound_.TrySend(std::move(event));
  if (!queued) {
    Metrics().EventsDropped.Add();
    log::Warn("[events] dropped, send failed", {{"type", type}});
    return false;
  }
  Metrics().EventsRaised.Add();
  return true;
}

bool EventBus::SysEvent(const std::string& type, std::shared_ptr<Json::object_t> data) {
  auto pushed = EventPush(events::Create(type).SetData(std::move(data)).Wrap());
  return pushed && *pushed;
}

bool EventBus::SysEventP(const std::string& type, std::shared_ptr<Json::object_t> data) {
  auto pushed = EventPush(events::Create(type).SetData(std::move(data)).SetPersistent(true).Wrap());
  return pushed && *pushed;
}

bool EventBus::SysEventPExpiry(const std::string& type, std::optional<utils::TimePoint> cleanupAt,
                               std::shared_ptr<Json::object_t> data, std::chrono::milliseconds waitForRoom) {
  auto pushed = EventPush(
      events::Create(type).SetData(std::move(data)).SetPersistent(true).SetCleanupAt(cleanupAt).Wrap(), waitForRoom);
  return pushed && *pushed;
}

void EventBus::eventProcess(const events::TEvent& event) {
  if (!eventStore({event}).front().empty()) EventProcessTriggersLocking(event);
}

std::vector<std::vector<std::string>> EventBus::eventStore(const std::vector<events::TEvent>& batch) {
  // A persistent event that was not stored has no listeners: its triggers do not run.
  std::vector<bool> stored(batch.size(), true);
  std::vector<db::SchemaEvent> rows;
  std::vector<size_t> rowEvent;  // the index in `batch` of each row
  for (size_t k = 0; k < batch.size(); ++k) {
    const events::TEvent& event = batch[k];
    const std::string id = utils::ShortId(event.Id);
    const std::string kind(event.Kind);
    if (event.Source.empty() && event.SourceId.empty()) {
      log::Debug("[events] <- " + event.EventType, {{"id", id}, {"persist", event.Persistent}, {"kind", kind}});
    } else {
      log::Debug("[events] <- " + event.EventType, {{"id", id},
                                                     {"persist", event.Persistent},
                                                     {"kind", kind},
                                                     {"src", event.Source},
                                                     {"src_id", event.SourceId}});
    }
    if (!event.Persistent) continue;
    stored[k] = false;
    std::string dataJson;
    if (event.Data) {
      auto encoded = utils::WriteJson(Json(*event.Data));
      if (!encoded) {
        log::Error("[events] failed to marshal event data to JSON", {log::Err(encoded.error()), {"id", id}});
        continue;
      }
      dataJson = std::move(*encoded);
    }
    rows.push_back(EventRow(event, std::move(dataJson)));
    rowEvent.push_back(k);
  }
  if (!rows.empty() && !db_) {
    log::Error("[events] failed to save persistent event", {log::Err("no database"), {"events", rows.size()}});
  } else if (!rows.empty()) {
    if (db::CreateAll(*db_, rows)) {
      for (size_t k : rowEvent) stored[k] = true;
      Metrics().EventsStored.Add(rows.size());
    } else {
      // One statement stores all rows or none: one at a time, a bad event costs only itself.
      for (size_t r = 0; r < rows.size(); ++r) {
        if (auto ok = db::Create(*db_, rows[r]); !ok) {
          log::Error("[events] failed to save persistent event",
                     {log::Err(ok.error()), {"id", utils::ShortId(batch[rowEvent[r]].Id)}});
        } else {
          stored[rowEvent[r]] = true;
          Metrics().EventsStored.Add();
        }
      }
    }
  }
  std::vector<std::vector<std::string>> listening(batch.size());
  utils::ReaderLock guard(Lock);
  for (size_t k = 0; k < batch.size(); ++k) {
    if (!stored[k]) continue;
    if (auto found = triggers_.find(batch[k].EventType); found != triggers_.end()) {
      for (const db::SchemaTriggerEvent& trigger : found->second) listening[k].push_back(trigger.Id.ToString());
    }
  }
  return listening;
}

void EventBus::EventProcessTriggersLocking(const events::TEvent& event) {
  std::vector<db::SchemaTriggerEvent> triggers;
  {
    utils::ReaderLock guard(Lock);
    auto found = triggers_.find(event.EventType);
    if (found == triggers_.end()) return;
    triggers = found->second;
  }
  log::Debug("[events] processing", {{"triggers", triggers.size()}, {"type", event.EventType}});

  for (const db::SchemaTriggerEvent& trigger : triggers) {
    const std::string triggerId = trigger.Id.ToString();
    const std::string flowId = trigger.FlowID.ToString();
    const char* rule = nullptr;
    if (!event.OriginTriggerId.empty() && triggerId == event.OriginTriggerId) {
      rule = "LPR1";
    } else if (!event.SourceFlowId.empty() && flowId == event.SourceFlowId) {
      rule = "LPR2";
    } else if (!event.OriginFlowId.empty() && flowId == event.OriginFlowId) {
      rule = "LPR3";
    }
    if (rule) {
      log::Debug("[events] ignored (loop prevention)",
                 {{"event_id", event.Id}, {"trigger_id", triggerId}, {"rule", rule}});
      continue;
    }
    EventProcessTriggerFlow(trigger, event);
  }

  if (!event.Persistent || !db_) return;
  if (auto ok = db::MarkEventHandled(*db_, event.Id); !ok) {
    log::Error("[event] failed to update event", {log::Err(ok.error()), {"id", utils::ShortId(event.Id)}});
  }
}

void EventBus::EventProcessTriggerFlow(const db::SchemaTriggerEvent& trigger, const events::TEvent& event) {
  const std::string triggerId = trigger.Id.ToString();
  TriggerRun run{
      .Kind = "event",
      .Source = "event",
      .LogPrefix = "[events:trigger]",
      .LogIdName = "trig_id",
      .LogId = utils::ShortId(triggerId),
      .LogTagName = "trig_pri",
      .LogTag = std::to_string(trigger.Priority),
      .Subject = SubjectOf(trigger),
      .FailedExtra = {{"event_id", event.Id}},
      .Meta = {{"trigger_id", triggerId},
               {"trigger_name", trigger.Name},
               {"event_id", event.Id},
               {"event_timestamp", utils::FormatTime(event.Timestamp)},
               {"event_kind", std::string(event.Kind)},
               {"event_type", event.EventType},
               {"event_persistent", event.Persistent},
               {"event_source", event.Source},
               {"event_source_id", event.SourceId},
               {"event_source_flow_id", event.SourceFlowId},
               {"event_origin_flow_id", event.OriginFlowId},
               {"event_origin_trigger_id", event.OriginTriggerId}},
      .OriginTriggerId = triggerId,
      .SourceFlowId = event.SourceFlowId,
      .OriginFlowId = event.OriginFlowId,
      .Input = [&event] { return data::FromJsonInterface(data::kOriginFlow, EventTriggerInputData(event)); },
      .Disable = [this, &trigger](const std::string& reason) { DisableEventTrigger(reason, trigger); },
      .ResultExtra = {{"trigger_id", triggerId},
                      {"trigger_name", trigger.Name},
                      {"trigger_priority", trigger.Priority},
                      {"event_id", event.Id},
                      {"event_type", event.EventType}},
      .DisableOkEvents = trigger.DisableOkEvents,
      .DisableErrorEvents = trigger.DisableErrorEvents,
      .History = history_,
      .HistoryTriggerId = triggerId,
      .HistoryEventId = event.Id,
  };
  auto done = RunTriggerFlow(store_, *this, *facilities_, trigger.FlowID.ToString(), std::move(run));
  if (!done) return;
  if (db_) {
    if (auto ok = db::UpdateEventTriggerRun(*db_, trigger.Id, done->StartedAt, done->DurationMs, done->LastRunError);
        !ok) {
      log::Error("[events:trigger] failed to update trigger_event",
                 {log::Err(ok.error()), {"trig_id", utils::ShortId(triggerId)}});
    }
  }
  if (done->ResultType) PushTriggerEvent(*this, *done->ResultType, SubjectOf(trigger), std::move(done->ResultData));
}

void EventBus::OnEventTriggerFail(const Error& err, const db::SchemaTriggerEvent& trigger, const events::TEvent& event) {
  PushTriggerFailed(*this, "event", SubjectOf(trigger), err, {{"event_id", event.Id}});
}

void EventBus::DisableEventTrigger(const std::string& reason, const db::SchemaTriggerEvent& trigger) {
  if (!db_) return;
  FinishTriggerDisable(*this, "[events:trigger]", "event", SubjectOf(trigger), reason,
                       db::DisableEventTrigger(*db_, trigger.Id, reason));
}

bool EventBus::SendTriggerSyncRequest() {
  if (syncRequests_.Send(true)) return true;
  log::Warn("[sync:triggers:events] request refused, service stopped");
  return false;
}

void EventBus::TaskSyncEventTriggersLocking() {
  {
    utils::WriterLock guard(Lock);
    if (shuttingDown_) {
      log::Debug("[sync:events] skipped, shutdown in progress");
      return;
    }
    if (syncBusy_) {
      log::Debug("[sync:events] skipped, sync in progress");
      return;
    }
    syncBusy_ = true;
  }

  auto rows = db_ ? db::ListActiveEventTriggers(*db_)
                 : Result<std::vector<db::SchemaTriggerEvent>>(Fail("no database"));
  if (!rows) {
    log::Debug("[sync:events] failed to fetch event triggers", {log::Err(rows.error())});
    utils::WriterLock guard(Lock);
    syncBusy_ = false;
    return;
  }

  std::map<std::string, std::vector<db::SchemaTriggerEvent>> table;
  for (db::SchemaTriggerEvent& row : *rows) table[row.EventType].push_back(std::move(row));
  for (auto& [type, list] : table) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Priority > b.Priority; });
  }
  const size_t count = rows->size();
  {
    utils::WriterLock guard(Lock);
    triggers_ = std::move(table);
    syncBusy_ = false;
  }
  log::Trace("[sync:events] done", {{"triggers", count}});
  SysEvent("trigger.event.sync", std::make_shared<Json::object_t>(Json::object_t{{"triggers", count}}));
}

}  // namespace quelta::server
