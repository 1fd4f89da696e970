#pragma once
// Conditions of task levels and web handlers: a JavaScript text evaluated in a
// fresh interpreter instance bound to the run's own stores; only a completion
// value of boolean true holds.

#include <memory>
#include <string>

#include "pkg/data/data.h"
#include "pkg/engine2/vars.h"
#include "pkg/jsvm/jsvm.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/mutex.h"

namespace quelta::engine2 {

// What a condition sees of its run. FirstOutput and Input are null when the
// run has none; Mode is the flow mode ("task", "web" or "graph").
struct ConditionContext {
  RunStores Stores;
  utils::SharedMutex* Lock;  // the run's lock; null for none
  std::string Mode;
  data::Envelope* FirstOutput;
  data::Envelope* Input;
  DebugFn Debug;
};

// An instance bound for a condition, with the values it binds live.
struct ConditionVm {
  // Script-side copies of the first output's and the flow input's data (they
  // outlive the instance that shows them); a condition's in-place changes are
  // put back into those envelopes.
  std::unique_ptr<Json> Last;
  std::unique_ptr<Json> In;
  jsvm::Vm Vm;
};

// A new instance with $meta, $vars, $data and $web bound live to the run's own
// stores (taken under the read lock), $last (task and web flows) and $in and
// $inmeta (task flows). Fails with the interpreter's message.
Result<ConditionVm> getVm(const ConditionContext& ctx);

// Evaluates `code` with a one-second limit. Holds only for a completion value
// of boolean true. An interruption fails with "condition evaluation error,
// execution time limit exceeded"; any other failure with the interpreter's
// text (a debug line "condition evaluation error: <text>" is written first).
Result<bool> evalCondition(const ConditionContext& ctx, const std::string& code);

}  // namespace quelta::engine2
