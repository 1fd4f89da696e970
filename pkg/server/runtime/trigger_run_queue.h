#pragma once
// The TriggerRunQueue: the event-trigger runs a server holds in memory, bounded
// in total and per trigger, handed to the runners one trigger after the other.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/db/schema_trigger_event.h"
#include "pkg/events/events.h"
#include "pkg/utils/mutex.h"

namespace quelta::server {

// One event whose trigger runs are in the queue, shared by those runs. They are
// made one after the other, highest priority first (the order given to Admit): the
// next joins its trigger's line when the one before has finished.
struct QueuedEvent {
  events::TEvent Event;
  // Its runs are owed in the database (a stored persistent event): finishing
  // them marks the row, and runs this server does not make stay owed there.
  bool Durable = false;
  std::deque<db::SchemaTriggerEvent> Later;  // the runs after the current one; guarded by the queue's lock
};

// One run: a trigger for an event.
struct TriggerRunItem {
  std::shared_ptr<QueuedEvent> Event;
  db::SchemaTriggerEvent Trigger;
};

// The bounds of the queue, counted in runs.
struct TriggerRunBounds {
  size_t Total = 0;              // runs waiting or running, over every trigger
  size_t WaitingPerTrigger = 0;  // runs of one trigger waiting for a runner
  size_t RunningPerTrigger = 0;  // runs of one trigger running at once
};

// Holds the runs waiting for a runner by trigger and counts those running. A
// flooded or slow trigger fills its own bounds and no more: Take serves the
// triggers with waiting runs in turn and passes over one that runs its maximum,
// so the runs of other triggers start as soon as any runner is free. Every
// method may be called from any thread.
class TriggerRunQueue {
 public:
  explicit TriggerRunQueue(TriggerRunBounds bounds) : bounds_(bounds) {}
  TriggerRunQueue(const TriggerRunQueue&) = delete;
  TriggerRunQueue& operator=(const TriggerRunQueue&) = delete;

  // Queues one run of `event` for each of `triggers`, in that order, all of them
  // or none: false when the total or one trigger's waiting bound has no room (the
  // later runs of an event count as waiting from the start), when `triggers` is
  // empty, or once closed.
  bool Admit(events::TEvent event, bool durable, std::vector<db::SchemaTriggerEvent> triggers);

  // How many more events for all of the triggers `triggerIds` Admit would take
  // now (0 once closed).
  size_t Room(const std::vector<std::string>& triggerIds) const;

  // Waits for the next run to start and counts it running: the triggers with
  // waiting runs take turns, skipping those at their running bound. Nullopt once
  // closed.
  std::optional<TriggerRunItem> Take();

  // Ends a run given by Take and lets the event's next run join its line (not
  // once closed): true when it was the last run of its event.
  bool Finish(const TriggerRunItem& item);

  // Stops handing out runs: Take gives nullopt from now on (waiting Takes wake),
  // Admit refuses, and the waiting runs are let go (durable ones stay owed in
  // the database). Runs already taken may still Finish.
  void Close();

  // Runs waiting or running; runs waiting.
  size_t Size() const;
  size_t Waiting() const;

 private:
  struct TriggerLine {
    std::deque<TriggerRunItem> Waiting;
    size_t Later = 0;  // runs of events in progress that come to this line after others
    size_t Running = 0;
  };

  // Puts a run at the back of its trigger's line.
  void joinLine(TriggerRunItem item) REQUIRES(mutex_);

  const TriggerRunBounds bounds_;
  mutable utils::Mutex mutex_;
  utils::CondVar ready_;
  std::map<std::string, TriggerLine> lines_ GUARDED_BY(mutex_);  // by trigger id
  // Trigger ids with waiting runs, in the order they get their turn.
  std::deque<std::string> turns_ GUARDED_BY(mutex_);
  size_t size_ GUARDED_BY(mutex_) = 0;
  size_t running_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace quelta::server
