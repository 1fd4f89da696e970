#pragma once
// One flow run as a host starts it: a request record in, a result record out.
// Flow test runs, webhooks, links and both kinds of trigger start their runs here.
//
//   engine2::RunRequest req{.Source = "webhook", .Mode = "live", .Flow = prepared,
//                           .Input = std::move(input), .Facilities = server.Facilities()};
//   auto run = engine2::RunFlow(std::move(req));  // error: the input was refused
//   if (run && !run->Ran) ...;                    // the run failed

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/data/data.h"
#include "pkg/engine2/facilities.h"
#include "pkg/engine2/prepared_flow.h"
#include "pkg/engine2/stats.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace quelta::engine2 {

// What a run needs. A plain value.
struct RunRequest {
  std::string Source;  // the run source: "webhook", "link", "event", "scheduler", "editor"
  std::string Mode;    // the run mode: "live" or "test"
  std::shared_ptr<const PreparedFlow> Flow;  // never null
  data::Envelope Input;
  // Meta values set before the run (trigger and event facts), in order.
  std::vector<std::pair<std::string, Json>> Meta;
  // The trigger and the flows the run comes from, for the loop prevention of the
  // events it raises.
  std::string OriginTriggerId;
  std::string SourceFlowId;
  std::string OriginFlowId;
  TEngine2Facilities Facilities;
  bool Debug = false;
};

// What a run gave. A plain value.
struct RunResult {
  Result<void> Ran;       // the preparation's or the runner's error, unchanged
  data::Envelope Output;  // the user output, else the last flow output, else the mode's empty default
  int64_t OutputCount = 0;    // 1 with a user output, else the number of flow outputs
  std::string Status;         // meta "status" ("unknown" when absent)
  std::string StatusMessage;  // meta "status_message"
  Json StatusHttp;            // meta "status_http" as the flow left it (null when absent)
  std::shared_ptr<const data::Envelope> Input;  // the input as the run took it
  TEngineStats Stats;
  std::string FailedNodeId;     // the first node whose run failed; empty when none did
  std::string FailedNodeError;  // that node's own error text, without the runners' wrapping
  std::chrono::nanoseconds Elapsed{0};  // wall time of the run itself
};

// Runs the flow once on this thread. Fails only when the flow refuses the input
// ("only json inputs are currently supported"); nothing ran then.
Result<RunResult> RunFlow(RunRequest request);

}  // namespace quelta::engine2
