#include "pkg/server/runtime/readiness.h"

namespace quelta::server {

bool Readiness::Ready() {
  if (stopping_ || !started_.Raised()) return false;
  return DatabaseAnswers();
}

bool Readiness::DatabaseAnswers() {
  auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  const auto fresh = [&] {
    const std::int64_t at = checkedAt_.load();
    return at != 0 && now() - at < std::chrono::nanoseconds(kCheckInterval).count();
  };
  if (fresh()) return answered_;
  std::unique_lock lock(checking_, std::try_to_lock);
  // Another caller is checking: the last result stands until it has one (none yet: not ready).
  if (!lock.owns_lock()) return checkedAt_.load() != 0 && answered_;
  if (fresh()) return answered_;
  answered_ = db_ && db_->Query("SELECT 1").has_value();
  checkedAt_ = now();
  return answered_;
}

}  // namespace quelta::server
