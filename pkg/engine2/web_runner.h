#pragma once
// The web runner: one page request of a web flow.

#include <string>
#include <string_view>

#include "pkg/engine2/engine_web.h"
#include "pkg/engine2/runner.h"

namespace quelta::engine2 {

// Serves one page request of a web flow: routes the request to a step, runs
// that step's handlers, builds the answer and keeps the run's data store
// between requests in the key-value store, under a session identifier the
// page carries from answer to request. Belongs to the thread that drives the
// engine.
class WebRunner final : public Runner {
 public:
  WebRunner(RunState& state, NodeRunner& nodes) : Runner(state, nodes) {}

  // Serves the request in the flow input; the answer becomes the one flow
  // output. Fails with the request's, routing's, handlers' or egress's error.
  Result<void> Run() override;
  // The answer, else the empty page answer; a user output does not count.
  data::Envelope FlowOutput() const override;
  // The answer's size counts into the total as well.
  void CountOutputBytes() override;

  // How web handler nodes run: the input traced, the page stores copied back.
  static constexpr NodeRunStyle kStyle{.TraceInput = true, .WebPage = true};

 private:
  Result<void> preprocessInput();
  Result<std::string> newSessionIdentifier();
  Result<void> loadSessionData();
  Result<void> saveSessionData();
  Result<void> route();
  bool checkRequiredBlocks() const;
  Result<void> runModeHandlers(std::string_view mode);
  // Whether the chain goes on after the handler, or the handler's failure.
  Result<bool> runHandler(const flow::Handler& handler);
  Result<void> runNode(const flow::TNode& node);
  Result<void> initializeCurrentStep(int attempts);
  void afterServe();
  Result<void> beforeEnvelopeEgress(data::Envelope& envelope);
  std::string sessionKey() const;

  UiState ui_;
};

}  // namespace quelta::engine2
