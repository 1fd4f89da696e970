// The event bus: the event loop with its workers and trigger runners, pushing
// and raising events, storing persistent events, and the event triggers (sync,
// matching with loop prevention, runs, result events, switching a trigger off).

#include "pkg/server/runtime/events.h"

#include <algorithm>
#include <exception>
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
#include "pkg/utils/uuid.h"

namespace quelta::server {

using namespace std::chrono_literals;

// A missing or empty retention and one that does not parse all give no cleanup time instead of an
// error. A retention of one hour at 12:00 gives 13:00.
std::optional<utils::TimePoint> TriggerEventCleanupAt(const std::optional<std::string>& retention,
                                                      utils::TimePoint now) {
  if (!retention || retention->empty()) return std::nullopt;
  auto d = utils::ParseDuration(*retention);
  if (!d) return std::nullopt;
  return now + *d;
}

// Without data, a system event gives its flow null and an event of another kind gives an empty
// object. Data that is there is copied, so the flow does not share the event's map.
Json EventTriggerInputData(const events::TEvent& event) {
  if (event.Data) return Json(*event.Data);
  return event.Kind == events::kKindSystem ? Json(nullptr) : Json::object();
}

// Cuts to whole microseconds before dividing, so at most three decimals remain: 1,234,567 ns
// become 1234 µs and then 1.234 ms.
double RunDurationMs(std::chrono::nanoseconds elapsed) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return static_cast<double>(micros) / 1000.0;
}

// The trigger's own id goes along as the origin, so rule LPR1 in RunnableTriggers keeps the event
// from starting the same trigger again. An event that finds no room within kTriggerResultWait is
// counted as dropped by enqueue; the caller is not told.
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
  // `insert` keeps keys that are already present, so a caller that put its own "error" or
  // "flow_id" into `extra` keeps that value.
  extra.insert({{"trigger_id", t.Id}, {"flow_id", t.FlowId}, {"error", err.message}});
  PushTriggerEvent(bus, "trigger." + kind + ".failed", t, std::move(extra));
}

void FinishTriggerDisable(EventBus& bus, const std::string& logPrefix, const std::string& kind,
                          const TriggerSubject& t, const std::string& reason, const Result<std::int64_t>& changed) {
  if (!changed) {
    log::Error(logPrefix + " failed to disable trigger", {log::Err(changed.error()), {"trigger_id", utils::ShortId(t.Id)}});
    return;
  }
  // No row changed, so this call switched nothing off: there is no event to raise and no sync to
  // ask for.
  if (*changed == 0) return;
  PushTriggerEvent(bus, "trigger." + kind + ".disabled", t,
                   {{"trigger_id", t.Id}, {"flow_id", t.FlowId}, {"reason", reason}});
  // RunnableTriggers works from the table in memory, which still lists a disabled event trigger
  // until a sync reloads it.
  if (!bus.RequestTriggerSync()) {
    log::Warn(logPrefix + " event trigger sync request channel full/closed");
  }
}

// Starts out as a run that is not ok and has no error text. SettleRunResult then changes one of
// the two, so a listener finds both keys whatever the outcome.
Json::object_t RunResultData(const std::string& flowId, const std::string& flowName, double durationMs,
                             const std::string& status, const std::string& statusMessage) {
  return {{"error", nullptr},        {"flow_id", flowId}, {"flow_name:", flowName},
          {"duration_ms", durationMs}, {"ok", false},       {"status", status},
          {"status_msg", statusMessage}};
}

// Completes the data made by RunResultData and names the result event: a failed run of kind
// "event" gives "trigger.event.error". When events of that outcome are switched off it gives
// nullopt and leaves `data` as it was. The two switches are independent, so a trigger with only
// its ok events off still reports errors.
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

// Runs `step` for one event in a worker or runner; nothing thrown leaves the thread.
template <class Step>
void EventGuarded(const events::TEvent& event, Step&& step) {
  // RunnerLoop has to reach `runs_.Finish` after this returns. An exception that got through would
  // skip that call and end the runner's thread.
  try {
    step();
  } catch (const std::exception& e) {
    log::Error("[events] event processing failed", {log::Err(e.what()), {"type", event.EventType}});
  } catch (...) {
    log::Error("[events] event processing failed", {{"type", event.EventType}});
  }
}

// Only persistent events are turned into rows, hence the fixed flag. The marks for due runs, the
// claim and the handled state are left to eventStore, which knows the triggers.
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

// The event of a stored row whose runs are owed. Fails when its data is no JSON
// object (it was written from one).
Result<events::TEvent> EventOfRow(const db::SchemaEvent& row) {
  events::TEvent event;
  event.Id = row.Id.ToString();
  event.Timestamp = row.Timestamp;
  event.CleanupAt = row.CleanupAt;
  event.Kind = row.Kind;
  event.EventType = row.EventType;
  // With this flag admitRuns treats the runs as durable, so a refusal returns the claim to the
  // database and RunnerLoop marks the row when the runs are done.
  event.Persistent = true;
  event.Source = row.Source;
  event.SourceId = row.SourceId;
  event.SourceFlowId = row.SourceFlowId;
  event.OriginFlowId = row.OriginFlowId;
  event.OriginTriggerId = row.OriginTriggerId;
  // A row without data text gives an event whose Data stays null; EventTriggerInputData then picks
  // the flow's input by the event's kind.
  if (!row.Data.empty()) {
    auto data = utils::ReadJson(row.Data.text);
    if (!data) return std::unexpected(data.error());
    if (!data->is_object()) return Fail("event data is no object");
    event.Data = std::make_shared<Json::object_t>(std::move(data->get_ref<Json::object_t&>()));
  }
  return event;
}

// The ids of `triggers`.
std::vector<std::string> TriggerIds(const std::vector<db::SchemaTriggerEvent>& triggers) {
  std::vector<std::string> ids;
  ids.reserve(triggers.size());
  for (const db::SchemaTriggerEvent& t : triggers) ids.push_back(t.Id.ToString());
  return ids;
}

// How often the claimer looks for owed runs while some may wait for room, and
// while none is known to (runs of other servers and expired claims).
constexpr auto kClaimPollBusy = 100ms;
constexpr auto kClaimPollIdle = 2s;
// Owed runs claimed with one statement at most.
constexpr size_t kClaimBatch = 200;

}  // namespace

// Each bus gets a new claim owner id, which keeps its claims apart from those of an earlier start
// of the same server.
EventBus::EventBus(std::shared_ptr<db::Pool> db, const utils::Clock& clock, StoreCache& store,
                   const std::atomic<bool>& shuttingDown)
    : db_(std::move(db)), clock_(clock), store_(store), shuttingDown_(shuttingDown), claimOwner_(utils::NewUuid()) {}

EventBus::~EventBus() {
  // Without a start there is no loop or claimer to wait for. Otherwise the signals are given here
  // even if Stop was never called, and all of them before the first wait; the threads use this
  // object's members and must end before those are destroyed.
  if (!started_) return;
  runs_.Close();
  claimerStop_.Raise();
  closeRequested_.Raise();
  runners_.Wait();
  claimer_.Wait();
  loopThread_.Wait();
}

Result<void> EventBus::Start() {
  // Set before anything is submitted, so the destructor also waits for the threads of a start that
  // failed half way.
  started_ = true;
  // The loop raises `opened_` only after it has submitted its storing workers. A failed submit
  // skips the wait and fails at once.
  if (!loopThread_.Submit([this] { EventHandlerLoop(); }) || !opened_.WaitFor(kLoopConfirmLimit)) {
    return Fail("event processor did not confirm startup within 5 seconds");
  }
  // The claimer comes after the loop because it admits runs, and the events those runs raise need
  // the loop to take them.
  if (!claimer_.Submit([this] { ClaimLoop(); })) return Fail("event trigger run claimer did not start");
  return {};
}

// Ends the work from its sources onward: the runs, which raise events, then the claimer, then the
// loop, then the batches still with the workers. What is left in the inbound queue is for Drain.
void EventBus::Stop() {
  // Runs in progress finish while the loop still stores the events they raise (and
  // their raisers may still wait for room); runs not started stay owed in the
  // database.
  runs_.Close();
  runners_.Wait();
  claimerStop_.Raise();
  claimer_.Wait();
  if (db_) {
    // Claims are given up only after runners and claimer have ended; earlier, another server could
    // take over an event whose run is still going on here. Events stored after this point carry a
    // new claim, which admitRuns gives up when their runs are not admitted.
    if (auto released = db::ReleaseEventClaims(*db_, claimOwner_, {}); !released) {
      log::Error("[events] failed to give up claims of owed trigger runs", {log::Err(released.error())});
    } else if (*released > 0) {
      log::Info("[events] trigger runs left for the next start", {{"events", *released}});
    }
  }
  // From here on nothing reads the queue but the drain of shutdown: nobody waits.
  stopping_.Raise();
  closeRequested_.Raise();
  // A loop that never started has nothing to confirm.
  if (started_ && !closeConfirmed_.WaitFor(kLoopConfirmLimit)) {
    log::Warn("[shutdown] event processor did not confirm shutdown within 5 seconds");
  }
  log::Debug("[shutdown] finishing in-flight event processing...");
  // The loop's confirmation does not cover the workers, which may still be in the database. This
  // wait does, and it has no time limit.
  batches_.WaitStored();
}

// Stores on the caller's thread what the loop left in the queue, until a receive finds it empty.
// With kEventStoreBatch + 1 events queued it makes two batches, the second holding one event. The
// flush comes last so that drops counted while draining are reported too.
void EventBus::Drain() {
  for (;;) {
    std::vector<InboundEvent> batch;
    while (batch.size() < kEventStoreBatch) {
      auto event = inbound_.TryReceive();
      if (!event) break;
      batch.push_back(std::move(*event));
    }
    if (batch.empty()) break;
    RunGuarded("[events]", "drain", [&] { storeAndAdmit(batch); });
  }
  dropped_.Flush();
}

void EventBus::EventHandlerLoop() {
  log::Debug("[events] processor starting");
  // Group commit: a free worker takes every event gathered since the last one took
  // a batch (up to kEventStoreBatch) and stores them with one statement, so under
  // load the batches grow with the events waiting instead of the statements.
  for (int i = 0; i < kEventWorkers; ++i) {
    storers_.Submit([this] {
      while (auto batch = batches_.Take()) {
        try {
          storeAndAdmit(*batch);
        } catch (const std::exception& e) {
          log::Error("[events] event processing failed", {log::Err(e.what()), {"events", batch->size()}});
        } catch (...) {
          log::Error("[events] event processing failed", {{"events", batch->size()}});
        }
        // Reached after a failure as well: a batch never reported finished would keep WaitStored,
        // and with it Stop, waiting forever.
        batches_.Finished();
      }
    });
  }
  opened_.Raise();

  while (!closeRequested_.Raised()) {
    // The wait is bounded so that a close request is noticed within about 20 ms on a quiet queue.
    auto event = inbound_.ReceiveFor(kLoopPollInterval);
    if (!event) continue;
    // Everything queued moves on at once, so the queue empties as fast as it fills.
    std::vector<InboundEvent> arrived;
    arrived.push_back(std::move(*event));
    while (arrived.size() < kEventStoreBatch) {
      auto more = inbound_.TryReceive();
      if (!more) break;
      arrived.push_back(std::move(*more));
    }
    // While the workers are stalled the batch fills up and this waits: the inbound
    // queue then fills up behind it.
    batches_.Add(std::move(arrived));
  }
  log::Trace("[events] handler stopped");
  // Events gathered finish in the workers; the rest of the inbound queue is
  // drained by shutdown.
  batches_.Close();
  closeConfirmed_.Raise();
  // Keeps the loop's thread alive until its workers have ended, so `loopThread_.Wait()` in the
  // destructor covers them too.
  storers_.Wait();
}

// Stores a batch, answers the raisers, then admits the runs. The events are moved out of `batch`,
// which afterwards serves only for its promises. Index k means the same event in `batch`,
// `events`, `done.Stored` and `done.Runs`, so none of them may be reordered or shortened on the
// way.
void EventBus::storeAndAdmit(std::vector<InboundEvent>& batch) {
  std::vector<events::TEvent> events;
  events.reserve(batch.size());
  for (InboundEvent& in : batch) events.push_back(std::move(in.Event));
  StoredBatch done;
  try {
    done = eventStore(events);
  } catch (...) {
    // Each waiting raiser gets its answer before the exception moves on. A promise destroyed
    // without one would make `get()` in EventPushStored throw instead of returning false.
    for (InboundEvent& in : batch) {
      if (in.Stored) in.Stored->set_value(false);
    }
    throw;
  }
  // The raisers waiting for their events hear of the commit before any run starts.
  for (size_t k = 0; k < batch.size(); ++k) {
    // An event that is not persistent is answered with true although no row was written, since
    // eventStore counts it as stored.
    if (batch[k].Stored) batch[k].Stored->set_value(done.Stored[k]);
  }
  admitRuns(std::move(events), std::move(done.Runs));
}

// Offers each event's runs to the runners' queue. When they are refused, the event's durability
// decides: runs of a persistent event stay owed in the database and its claim is given back for a
// later round, while those of another event are lost and counted as dropped.
void EventBus::admitRuns(std::vector<events::TEvent> events, std::vector<std::vector<db::SchemaTriggerEvent>> runs) {
  std::vector<std::string> release;
  for (size_t k = 0; k < events.size(); ++k) {
    if (runs[k].empty()) continue;
    log::Debug("[events] processing", {{"triggers", runs[k].size()}, {"type", events[k].EventType}});
    const bool durable = events[k].Persistent;
    // Id and type are copied first because the event is moved into Admit and both are still needed
    // after a refusal.
    const std::string id = events[k].Id;
    const std::string type = events[k].EventType;
    if (runs_.Admit(std::move(events[k]), durable, std::move(runs[k]))) continue;
    if (durable) {
      release.push_back(id);
    } else {
      dropped_.Count("trigger runs", type);
    }
  }
  Metrics().TriggerRunsWaiting.Set(static_cast<std::int64_t>(runs_.Waiting()));
  // Comes after the admissions because startRunners decides by the current size of `runs_`.
  startRunners();
  if (release.empty() || !db_) return;
  // From its next wait on, ClaimLoop looks every 100 ms instead of every 2 s, so the runs given
  // back are tried again soon.
  owedInDatabase_ = true;
  if (auto ok = db::ReleaseEventClaims(*db_, claimOwner_, release); !ok) {
    // The claims run out with their lease: the runs are made later all the same.
    log::Error("[events] failed to give up claims of owed trigger runs", {log::Err(ok.error())});
  }
}

bool EventBus::enqueue(InboundEvent in, std::chrono::milliseconds waitForRoom) {
  // Copied because `in` is moved into the queue call, and the type is still needed to count a
  // drop.
  const std::string type = in.Event.EventType;
  // Once stopping has begun, or with a zero wait, the event gets a single try. One that still fits
  // is stored by Drain.
  const bool wait = waitForRoom.count() > 0 && !stopping_.Raised();
  const bool queued = wait ? inbound_.SendFor(std::move(in), waitForRoom) : inbound_.TrySend(std::move(in));
  if (!queued) {
    Metrics().EventsDropped.Add();
    dropped_.Count("events", type);
    return false;
  }
  Metrics().EventsRaised.Add();
  return true;
}

// The result says whether the event was queued, not whether it was stored; EventPushStored is the
// one that waits for the commit.
Result<bool> EventBus::EventPush(events::TEvent event, std::chrono::milliseconds waitForRoom) {
  return enqueue({std::move(event), nullptr}, waitForRoom);
}

// May wait twice in a row: up to `waitForRoom` for a place in the queue, then up to
// kFlowEventStoreWait for the answer that storeAndAdmit puts into the promise.
Result<void> EventBus::EventPushStored(events::TEvent event, std::chrono::milliseconds waitForRoom) {
  auto stored = std::make_shared<std::promise<bool>>();
  std::future<bool> committed = stored->get_future();
  if (!enqueue({std::move(event), std::move(stored)}, waitForRoom)) return Fail("event dropped: event queue full");
  // `get()` blocks, so it is called only once the answer is ready. Running out of time does not
  // withdraw the event: it may still be committed after this call has failed.
  if (committed.wait_for(kFlowEventStoreWait) != std::future_status::ready || !committed.get()) {
    return Fail("failed to store event");
  }
  return {};
}

bool EventBus::SysEvent(const std::string& type, std::shared_ptr<Json::object_t> data) {
  auto pushed = EventPush(events::Create(type).SetData(std::move(data)).Wrap());
  // Both tests are needed: an event that found no room comes back as a result holding false, not
  // as an error.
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

// Keeps the triggers that may run for the event, in their given order, so the priority order
// survives. An id that is empty on the event switches its rule off. With source flow F1 and origin
// flow F2, triggers of F1 and F2 are left out and one of F3 stays; the first rule that matches is
// the one logged.
std::vector<db::SchemaTriggerEvent> EventBus::RunnableTriggers(const events::TEvent& event,
                                                               const std::vector<db::SchemaTriggerEvent>& triggers) {
  std::vector<db::SchemaTriggerEvent> out;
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
    out.push_back(trigger);
  }
  return out;
}

// Decides the runs, writes the persistent events and returns both results with one entry per event
// of `batch`. It starts nothing itself: the caller has to pass the runs on to admitRuns, as their
// rows are already claimed.
StoredBatch EventBus::eventStore(const std::vector<events::TEvent>& batch) {
  // The triggers each event is for, decided before the rows are written: an event
  // with runs to make is stored with its runs due and claimed by this server, so
  // the runs are owed from the moment the row is committed. An event whose type
  // has triggers that the loop rules all refuse is handled already.
  std::vector<std::vector<db::SchemaTriggerEvent>> runs(batch.size());
  std::vector<bool> listened(batch.size(), false);
  {
    // Held for the lookup only. `runs` receives copies of the triggers, so a sync may replace the
    // table while the rows are being written.
    utils::ReaderLock guard(Lock);
    for (size_t k = 0; k < batch.size(); ++k) {
      auto found = triggers_.find(batch[k].EventType);
      if (found == triggers_.end() || found->second.empty()) continue;
      // Tells apart two cases that both end with no runs: a type nobody listens to, and one whose
      // triggers were all refused. Only the second is written as handled.
      listened[k] = true;
      runs[k] = RunnableTriggers(batch[k], found->second);
    }
  }
  std::vector<bool> stored(batch.size(), true);
  std::vector<db::SchemaEvent> rows;
  // Rows and events do not line up, since events that are not persistent or cannot be encoded get
  // no row. If events 0 and 2 of three are persistent, this is {0, 2} and row 1 belongs to event
  // 2.
  std::vector<size_t> rowEvent;  // the index in `batch` of each row
  // Leases are compared with the database's time: the wall clock, not the server's
  // (movable) one.
  const utils::TimePoint now = std::chrono::system_clock::now();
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
    // An event that is not persistent keeps its initial `stored` value of true, and with it its
    // runs, though it has no row.
    if (!event.Persistent) continue;
    // Only a successful insert sets this back to true, so an encoding failure, a missing database
    // and a refused row all count as not stored.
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
    db::SchemaEvent row = EventRow(event, std::move(dataJson));
    if (!runs[k].empty()) {
      row.RunsDue = true;
      row.ClaimedBy = claimOwner_;
      row.ClaimedAt = now;
    } else if (listened[k]) {
      row.Handled = true;
    }
    rows.push_back(std::move(row));
    rowEvent.push_back(k);
  }
  // Without a database the persistent events of the batch fail and lose their runs below; the
  // other events go on to run their triggers.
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
  // A persistent event that was not stored has no runs: nothing would mark them made.
  for (size_t k = 0; k < batch.size(); ++k) {
    if (!stored[k]) runs[k].clear();
  }
  return {std::move(stored), std::move(runs)};
}

void EventBus::RunnerLoop() {
  while (auto item = runs_.Take()) {
    // Set again after each take, as admitRuns sets it after each admission, so the gauge follows
    // the queue both ways.
    Metrics().TriggerRunsWaiting.Set(static_cast<std::int64_t>(runs_.Waiting()));
    const events::TEvent& event = item->Event->Event;
    EventGuarded(event, [&] { EventProcessTriggerFlow(item->Trigger, event); });
    // Finish stands first because it has to be called for each item, durable or not. A run that
    // failed or threw counts as made too, so the row is marked once Finish returns true and the
    // failed run is not owed again.
    if (!runs_.Finish(*item) || !item->Event->Durable || !db_) continue;
    if (auto ok = db::FinishEventRuns(*db_, event.Id); !ok) {
      log::Error("[event] failed to update event", {log::Err(ok.error()), {"id", utils::ShortId(event.Id)}});
    }
  }
}

void EventBus::startRunners() {
  // The number of runners follows the size of `runs_` up to the cap and does not shrink: with one
  // started and a size of 3, two more are submitted; a later size of 1 changes nothing.
  const size_t wanted = std::min(runs_.Size(), static_cast<size_t>(kEventTriggerRunners));
  // Storing workers, the claimer and Drain can all get here through admitRuns; the lock keeps two
  // of them from starting a runner for the same count.
  utils::MutexLock lock(runnersMutex_);
  for (; runnersStarted_ < wanted; ++runnersStarted_) {
    // With no thread to be had (logged by the executor), the runners there are
    // serve the runs, and the next admission tries again.
    if (!runners_.Submit([this] { RunnerLoop(); })) return;
  }
}

void EventBus::ClaimLoop() {
  // Renewing after a third of the lease leaves time for another try before the claims run out: a
  // lease of 90 s would be renewed at 30 s and, if that failed, again at 60 s.
  auto nextRenewal = std::chrono::steady_clock::now() + kTriggerRunLease / 3;
  auto nextClaim = std::chrono::steady_clock::now();
  // The wait is also the stop test, so raising `claimerStop_` ends the loop without sitting out
  // the interval.
  while (!claimerStop_.WaitFor(owedInDatabase_ ? kClaimPollBusy : kClaimPollIdle)) {
    // Placed before the database check, so drops left over from a burst are reported on a server
    // without a database as well.
    dropped_.Tick();
    if (!db_) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextRenewal) {
      // Set before the call, so a failed renewal is tried again after another third of the lease
      // and not on each pass.
      nextRenewal = now + kTriggerRunLease / 3;
      if (auto ok = db::RenewEventClaims(*db_, claimOwner_); !ok) {
        log::Error("[events] failed to renew claims of owed trigger runs", {log::Err(ok.error())});
      }
    }
    // While runs are known to be owed each pass claims, otherwise only one per idle interval. The
    // answer of claimOwedRuns then sets the pace of the next wait.
    if (owedInDatabase_ || now >= nextClaim) {
      nextClaim = now + kClaimPollIdle;
      owedInDatabase_ = claimOwedRuns();
    }
  }
}

// Claims owed events type by type and admits their runs. Returns true when more may be owed: a
// type had no room, a claim filled its room, or a claim failed. With room for 50, getting 50 rows
// means another look soon, while 49 means that type is exhausted for now.
bool EventBus::claimOwedRuns() {
  std::map<std::string, std::vector<db::SchemaTriggerEvent>> table;
  {
    utils::ReaderLock guard(Lock);
    // Copied so that the lock is not held during the database calls below, which would keep a sync
    // from replacing the table.
    table = triggers_;
  }
  bool more = false;
  for (const auto& [type, triggers] : table) {
    // Room is asked for before claiming, so this server does not claim more events of a type than
    // its queue can take at that moment.
    const size_t room = std::min(runs_.Room(TriggerIds(triggers)), kClaimBatch);
    if (room == 0) {
      more = true;
      continue;
    }
    auto rows = db::ClaimDueEvents(*db_, claimOwner_, type, static_cast<std::int64_t>(room), kTriggerRunLease);
    if (!rows) {
      log::Error("[events] failed to claim owed trigger runs", {log::Err(rows.error()), {"type", type}});
      // A failed claim ends the round for the remaining types as well; they are looked at again on
      // the next pass.
      return true;
    }
    if (rows->empty()) continue;
    if (rows->size() == room) more = true;
    log::Debug("[events] owed runs claimed", {{"type", type}, {"events", rows->size()}});
    std::vector<events::TEvent> claimed;
    std::vector<std::vector<db::SchemaTriggerEvent>> runs;
    for (const db::SchemaEvent& row : *rows) {
      auto event = EventOfRow(row);
      std::vector<db::SchemaTriggerEvent> runnable;
      // The row keeps the ids that the loop rules compare, so they apply to a claimed event just
      // as they did when it was stored.
      if (event) runnable = RunnableTriggers(*event, triggers);
      if (runnable.empty()) {
        // Nothing left to run for it (its data is unreadable, or the triggers of its
        // type changed): it is handled.
        if (!event) log::Error("[events] owed event unreadable", {log::Err(event.error()), {"id", row.Id.ToString()}});
        (void)db::FinishEventRuns(*db_, row.Id.ToString());
        continue;
      }
      claimed.push_back(std::move(*event));
      runs.push_back(std::move(runnable));
    }
    admitRuns(std::move(claimed), std::move(runs));
  }
  return more;
}

// Describes one run to RunTriggerFlow, then writes its outcome to the trigger's row and raises the
// result event. RunnerLoop calls it with references into the item it holds.
void EventBus::EventProcessTriggerFlow(const db::SchemaTriggerEvent& trigger, const events::TEvent& event) {
  const std::string triggerId = trigger.Id.ToString();
  // Input and Disable capture `event` and `trigger` by reference, so the run must not be kept
  // beyond this call.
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
  // A failed update of the trigger's row is logged and does not hold back the result event.
  if (db_) {
    if (auto ok = db::UpdateEventTriggerRun(*db_, trigger.Id, done->StartedAt, done->DurationMs, done->LastRunError);
        !ok) {
      log::Error("[events:trigger] failed to update trigger_event",
                 {log::Err(ok.error()), {"trig_id", utils::ShortId(triggerId)}});
    }
  }
  if (done->ResultType) PushTriggerEvent(*this, *done->ResultType, SubjectOf(trigger), std::move(done->ResultData));
}

// Changes the database only. `triggers_` stays as it is until the sync asked for by
// FinishTriggerDisable, so further runs of the trigger can still be admitted until then.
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

// Works in three steps: claims `syncBusy_` under the lock, reads the triggers without it, and
// swaps the finished table in under it. Storing workers can thus go on reading the old table while
// the query runs.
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
    // The old table stays in use after a failed read. The flag has to be cleared here too, or
    // every later sync would be skipped as still in progress.
    utils::WriterLock guard(Lock);
    syncBusy_ = false;
    return;
  }

  std::map<std::string, std::vector<db::SchemaTriggerEvent>> table;
  // The key is read from the row before `push_back` moves the row away.
  for (db::SchemaTriggerEvent& row : *rows) table[row.EventType].push_back(std::move(row));
  for (auto& [type, list] : table) {
    // Highest priority first, and equal ones in the order of the query: 1, 5, 5 becomes 5, 5, 1
    // with the two fives unswapped.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Priority > b.Priority; });
  }
  // The rows were moved from but not removed, so the size is still the number of triggers read.
  const size_t count = rows->size();
  {
    utils::WriterLock guard(Lock);
    triggers_ = std::move(table);
    syncBusy_ = false;
  }
  log::Trace("[sync:events] done", {{"triggers", count}});
  // Raised once the new table is in place and the lock is free, so triggers listening for this
  // event are looked up in the new table.
  SysEvent("trigger.event.sync", std::make_shared<Json::object_t>(Json::object_t{{"triggers", count}}));
}

}  // namespace quelta::server
