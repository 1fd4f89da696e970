#pragma once
// Whether the server should be sent traffic, for GET /readyz.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "pkg/db/pool.h"
#include "pkg/utils/signal.h"

namespace quelta::server {

// Ready means started, not shutting down, and the database answered its last
// check. The check ("SELECT 1") runs at most once per kCheckInterval, on the
// caller that finds the last one stale; callers meanwhile take the last result,
// so a load balancer polling often costs the database nothing more.
// Thread-safe.
class Readiness {
 public:
  static constexpr std::chrono::seconds kCheckInterval{1};

  // `started` and `stopping` are the server's own flags; all three outlive this.
  Readiness(const utils::Signal& started, const std::atomic<bool>& stopping, std::shared_ptr<db::Pool> db)
      : started_(started), stopping_(stopping), db_(std::move(db)) {}

  bool Ready();

 private:
  bool DatabaseAnswers();

  const utils::Signal& started_;
  const std::atomic<bool>& stopping_;
  const std::shared_ptr<db::Pool> db_;
  std::mutex checking_;  // held by the caller running the check
  std::atomic<std::int64_t> checkedAt_{0};  // steady-clock nanoseconds of the last check; 0: none yet
  std::atomic<bool> answered_{false};
};

}  // namespace quelta::server
