/*
 * Passes events from one adder to several takers through a single gathering batch under one mutex.
 * Add blocks at the limit, Take swaps the whole batch out and so makes room, and Finished ends the
 * count that Take began. WaitStored relies on both: nothing gathering and nothing taken.
 */
#include "pkg/server/runtime/event_batches.h"

#include <utility>

namespace quelta::server {

void EventBatches::Add(std::vector<InboundEvent> events) {
  utils::MutexLock lock(mutex_);
  for (InboundEvent& in : events) {
    while (gathering_.size() >= limit_) changed_.Wait(lock);
    gathering_.push_back(std::move(in));
    // Workers wait only while nothing is gathering: the first event wakes one.
    if (gathering_.size() == 1) gathered_.NotifyOne();
  }
}

std::optional<std::vector<InboundEvent>> EventBatches::Take() {
  utils::MutexLock lock(mutex_);
  while (!closed_ && gathering_.empty()) gathered_.Wait(lock);
  if (gathering_.empty()) return std::nullopt;
  std::vector<InboundEvent> batch = std::exchange(gathering_, {});
  // Counted under the same lock as the exchange, so WaitStored never sees a batch that is neither
  // gathering nor taken.
  ++taken_;
  changed_.NotifyAll();
  return batch;
}

void EventBatches::Finished() {
  utils::MutexLock lock(mutex_);
  --taken_;
  changed_.NotifyAll();
}

void EventBatches::Close() {
  utils::MutexLock lock(mutex_);
  closed_ = true;
  gathered_.NotifyAll();
  changed_.NotifyAll();
}

void EventBatches::WaitStored() {
  utils::MutexLock lock(mutex_);
  while (!gathering_.empty() || taken_ > 0) changed_.Wait(lock);
}

}  // namespace quelta::server
