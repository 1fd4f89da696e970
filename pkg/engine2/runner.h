#pragma once
// The runners of the three flow modes (task, graph, web), as the engine sees
// them: each plays one run of its mode over the engine's run state.

#include "pkg/data/data.h"
#include "pkg/engine2/node_runner.h"
#include "pkg/engine2/run_state.h"
#include "pkg/utils/error.h"

namespace quelta::engine2 {

// One mode's way of running a flow, made once the flow is set and used for
// that run only. Belongs to the thread that drives the engine.
class Runner {
 public:
  virtual ~Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the flow once. Returns the runner's error; the engine records it.
  virtual Result<void> Run() = 0;

  // The flow's result once the run ended: the user output, else the last flow
  // output, else an empty object of origin "flow" (web flows differ).
  virtual data::Envelope FlowOutput() const;

  // Closes the byte count of the flow outputs when the run ends: the last
  // output's size (task flows count every output; web flows add it to the
  // total).
  virtual void CountOutputBytes();

 protected:
  Runner(RunState& state, NodeRunner& nodes) : state_(state), nodes_(nodes) {}

  RunState& state_;
  NodeRunner& nodes_;
};

// The output of a run without a result: an empty object of origin "flow".
data::Envelope EmptyFlowOutput();

}  // namespace quelta::engine2
