/*
 * Holds trigger runs between the events that cause them and the threads that take them. Admit
 * accepts an event with all its triggers or not at all, and queues only the first run; Finish
 * queues the next one, so the runs of one event follow each other. Take picks triggers in turn,
 * skipping those at their running bound. The counts, lines and turns share one mutex, and each
 * item taken must be finished exactly once, or the counts drift.
 */
#include "pkg/server/runtime/trigger_run_queue.h"

#include <algorithm>

namespace quelta::server {

bool TriggerRunQueue::Admit(events::TEvent event, bool durable, std::vector<db::SchemaTriggerEvent> triggers) {
  if (triggers.empty()) return false;
  {
    utils::MutexLock lock(mutex_);
    // `size_` counts runs that are waiting, running or still to follow in their event. With a
    // Total of 100 and 98 held, an event with two triggers fits and one with three is refused.
    if (closed_ || size_ + triggers.size() > bounds_.Total) return false;
    for (const db::SchemaTriggerEvent& trigger : triggers) {
      auto line = lines_.find(trigger.Id.ToString());
      // Checked for each trigger before anything is changed, so a refusal leaves no partial event
      // behind.
      if (line != lines_.end() && line->second.Waiting.size() + line->second.Later >= bounds_.WaitingPerTrigger) {
        return false;
      }
    }
    auto shared = std::make_shared<QueuedEvent>(QueuedEvent{.Event = std::move(event), .Durable = durable});
    for (size_t k = 1; k < triggers.size(); ++k) {
      // Later reserves a place in the trigger's line for a run not yet queued, so the waiting
      // bound covers it too.
      ++lines_[triggers[k].Id.ToString()].Later;
      shared->Later.push_back(std::move(triggers[k]));
    }
    size_ += triggers.size();
    joinLine({std::move(shared), std::move(triggers[0])});
  }
  ready_.NotifyAll();
  return true;
}

void TriggerRunQueue::joinLine(TriggerRunItem item) {
  const std::string id = item.Trigger.Id.ToString();
  TriggerLine& line = lines_[id];
  // A trigger stands in `turns_` once, however many runs wait; it is added only when its line goes
  // from empty to filled.
  if (line.Waiting.empty()) turns_.push_back(id);
  line.Waiting.push_back(std::move(item));
}

size_t TriggerRunQueue::Room(const std::vector<std::string>& triggerIds) const {
  utils::MutexLock lock(mutex_);
  if (closed_ || triggerIds.empty() || size_ + triggerIds.size() > bounds_.Total) return 0;
  // With a Total of 100, 40 held and three triggers, 60 / 3 gives 20 events; a trigger holding 5
  // of 8 waiting places lowers that to 3.
  size_t room = (bounds_.Total - size_) / triggerIds.size();
  for (const std::string& id : triggerIds) {
    auto line = lines_.find(id);
    const size_t held = line == lines_.end() ? 0 : line->second.Waiting.size() + line->second.Later;
    // The inner min keeps the unsigned subtraction from wrapping when a line holds more than its
    // bound.
    room = std::min(room, bounds_.WaitingPerTrigger - std::min(held, bounds_.WaitingPerTrigger));
  }
  return room;
}

std::optional<TriggerRunItem> TriggerRunQueue::Take() {
  utils::MutexLock lock(mutex_);
  for (;;) {
    if (closed_) return std::nullopt;
    // The first trigger in turn that may start another run; it goes to the back
    // of the line when it still has runs waiting.
    for (size_t k = 0; k < turns_.size(); ++k) {
      TriggerLine& line = lines_[turns_[k]];
      // A skipped trigger keeps its place in the turns, so it is considered first again once a run
      // of it ends.
      if (line.Running >= bounds_.RunningPerTrigger) continue;
      std::string id = std::move(turns_[k]);
      turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(k));
      TriggerRunItem item = std::move(line.Waiting.front());
      line.Waiting.pop_front();
      ++line.Running;
      ++running_;
      if (!line.Waiting.empty()) turns_.push_back(std::move(id));
      return item;
    }
    ready_.Wait(lock);
  }
}

bool TriggerRunQueue::Finish(const TriggerRunItem& item) {
  bool last = false;
  {
    utils::MutexLock lock(mutex_);
    auto line = lines_.find(item.Trigger.Id.ToString());
    if (line != lines_.end() && line->second.Running > 0) --line->second.Running;
    --running_;
    --size_;
    QueuedEvent& event = *item.Event;
    last = event.Later.empty();
    // Once closed, the later runs of the event stay unmade (owed, when durable).
    if (!last && !closed_) {
      db::SchemaTriggerEvent next = std::move(event.Later.front());
      event.Later.pop_front();
      // The line still exists, because a line is erased only when its Later count is zero.
      --lines_[next.Id.ToString()].Later;
      joinLine({item.Event, std::move(next)});
    }
    if (line != lines_.end() && line->second.Running == 0 && line->second.Waiting.empty() && line->second.Later == 0) {
      lines_.erase(line);
    }
  }
  // A trigger below its running bound again, or the event's next run, may start.
  ready_.NotifyAll();
  return last;
}

void TriggerRunQueue::Close() {
  {
    utils::MutexLock lock(mutex_);
    closed_ = true;
    lines_.clear();
    turns_.clear();
    // Waiting and later runs are dropped from the count; the running ones stay until their Finish,
    // which brings the size down to zero.
    size_ = running_;
  }
  ready_.NotifyAll();
}

size_t TriggerRunQueue::Size() const {
  utils::MutexLock lock(mutex_);
  return size_;
}

size_t TriggerRunQueue::Waiting() const {
  utils::MutexLock lock(mutex_);
  // Includes the later runs of admitted events, not only those already in a line.
  return size_ - running_;
}

}  // namespace quelta::server
