#pragma once
// The runs of one piece of repeatable work (a trigger table sync) that many
// threads may ask for. A request while no run is under way starts one; requests
// that arrive while a run is under way make exactly one more run right after
// it. So no request is lost (whatever was written before a request is read by a
// run that starts after it) and a burst of requests costs at most two runs.
//
//   if (runs.Begin()) {
//     start a thread: do { work(); } while (runs.RunAgain());
//     (when no thread could be started: runs.Abandon())
//   }


#include "pkg/utils/mutex.h"

namespace quelta::utils {

// The run state of one piece of work. May be shared between threads; every
// method may be called from any thread.
class CoalescedRuns {
 public:
  CoalescedRuns() = default;
  CoalescedRuns(const CoalescedRuns&) = delete;
  CoalescedRuns& operator=(const CoalescedRuns&) = delete;

  // A request: true when no run is under way, and the caller must now start one;
  // false when the run under way will run once more for it.
  bool Begin() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (running_) {
      again_ = true;
      return false;
    }
    running_ = true;
    return true;
  }

  // Called by the runner after each run: true when requests arrived during it,
  // so the runner runs once more; false when the runs are over (the next request
  // starts a new one).
  bool RunAgain() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (again_) {
      again_ = false;
      return true;
    }
    running_ = false;
    return false;
  }

  // The run that Begin asked for could not be started: the next request starts
  // one. Requests that arrived meanwhile are dropped with it.
  void Abandon() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    running_ = false;
    again_ = false;
  }

 private:
  Mutex mutex_;
  bool running_ GUARDED_BY(mutex_) = false;
  bool again_ GUARDED_BY(mutex_) = false;
};

}  // namespace quelta::utils
