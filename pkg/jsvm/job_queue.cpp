// The promise jobs of a thread's context, run after each script body.

#include <js/Promise.h>

#include "pkg/jsvm/internal.h"

namespace quelta::jsvm::internal {

PromiseJobs::PromiseJobs(JSContext* cx)
    : jobs_(std::make_unique<JS::PersistentRooted<ObjectVector>>(cx)),
      rejected_(std::make_unique<JS::PersistentRooted<ObjectVector>>(cx)) {
  JS::SetJobQueue(cx, this);
  JS::SetPromiseRejectionTrackerCallback(cx, TrackRejection, this);
}

void PromiseJobs::Release() {
  jobs_.reset();
  rejected_.reset();
}

JSObject* PromiseJobs::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool PromiseJobs::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                    JS::HandleObject) {
  if (!jobs_->append(job)) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  return true;
}

// Only the debugger calls it, and nothing here exposes one.
void PromiseJobs::runJobs(JSContext* cx) { (void)RunAll(cx); }

bool PromiseJobs::empty() const { return jobs_->empty(); }

// Only the debugger saves a queue: refused like an allocation.
js::UniquePtr<JS::JobQueue::SavedJobQueue> PromiseJobs::saveJobQueue(JSContext* cx) {
  JS_ReportOutOfMemory(cx);
  return nullptr;
}

bool PromiseJobs::RunAll(JSContext* cx) {
  // Jobs run in batches, so that a chain that queues a job from each job (a
  // loop of promises) holds one batch at a time rather than all it ever made.
  JS::Rooted<ObjectVector> batch(cx);
  JS::RootedObject job(cx);
  JS::RootedValue ignored(cx);
  while (!jobs_->empty()) {
    batch.clear();
    std::swap(batch.get(), jobs_->get());
    for (JSObject* next : batch) {
      job = next;
      // A job's own exceptions reject its promise: a failure here is the
      // interruption, or memory the interpreter could not get.
      if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
        return false;
      }
    }
  }
  return true;
}

JSObject* PromiseJobs::FirstUnhandledRejection() const {
  return rejected_->empty() ? nullptr : (*rejected_)[0].get();
}

void PromiseJobs::Clear() {
  jobs_->clear();
  rejected_->clear();
}

void PromiseJobs::TrackRejection(JSContext*, bool, JS::HandleObject promise,
                                 JS::PromiseRejectionHandlingState state, void* data) {
  auto* self = static_cast<PromiseJobs*>(data);
  ObjectVector& rejected = self->rejected_->get();
  if (state == JS::PromiseRejectionHandlingState::Unhandled) {
    // A promise that cannot be noted is not reported: the script still ends.
    (void)rejected.append(promise);
    return;
  }
  for (std::size_t i = 0; i < rejected.length(); ++i) {
    if (rejected[i] == promise) {
      rejected.erase(rejected.begin() + i);
      return;
    }
  }
}

}  // namespace quelta::jsvm::internal
