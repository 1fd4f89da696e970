#pragma once
// The EventBatches: group commit of the event bus. The events that arrive while
// the storing workers commit gather into one batch, which the next free worker
// stores with one statement.

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/events/events.h"
#include "pkg/utils/mutex.h"

namespace quelta::server {

// An event on its way to the store, and for a raiser waiting until it is stored
// the promise it waits on (true: committed).
struct InboundEvent {
  events::TEvent Event;
  std::shared_ptr<std::promise<bool>> Stored;
};

// The batch gathering for the next free storing worker, and the batches the
// workers hold. A worker takes the whole batch, so while every worker is in the
// database each event that arrives joins the one batch: batches grow with the
// raisers waiting for their commits, and a burst costs one statement per batch.
// The event loop adds, the storing workers take; any thread may wait until
// everything added is stored.
class EventBatches {
 public:
  // `limit`: the events of one batch at most.
  explicit EventBatches(size_t limit) : limit_(limit) {}

  // Adds `events` to the batch gathering, waiting for room while it holds `limit`
  // events (the workers are stalled: the inbound queue fills up behind it). Only
  // the one adder, which closes the batches when it is done, calls it.
  void Add(std::vector<InboundEvent> events);
  // Waits for a gathered batch and takes it whole; nullopt once closed with none
  // left. The taker calls Finished when it has stored the batch.
  std::optional<std::vector<InboundEvent>> Take();
  // A batch that Take gave is stored.
  void Finished();
  // Adds no more; Take still gives what was gathered.
  void Close();
  // Waits until no batch is gathering or in a worker's hands.
  void WaitStored();

 private:
  const size_t limit_;
  utils::Mutex mutex_;
  utils::CondVar gathered_;  // a batch to take, or closed
  utils::CondVar changed_;   // a batch taken or finished, or closed
  std::vector<InboundEvent> gathering_ GUARDED_BY(mutex_);
  size_t taken_ GUARDED_BY(mutex_) = 0;  // batches taken, not yet finished
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace quelta::server
