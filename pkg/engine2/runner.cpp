// What the runners have in common: the flow's result and the output count.

#include "pkg/engine2/runner.h"

#include "pkg/data/constructors.h"

namespace quelta::engine2 {

data::Envelope EmptyFlowOutput() { return data::FromJsonInterfaceMustParse(data::kOriginFlow, Json::object()); }

data::Envelope Runner::FlowOutput() const {
  utils::ReaderLock r(state_.Lock);
  if (state_.Data.UserOutput) return *state_.Data.UserOutput;
  if (!state_.Data.Outputs.empty()) return state_.Data.Outputs.back();
  return EmptyFlowOutput();
}

void Runner::CountOutputBytes() {
  utils::WriterLock w(state_.Lock);
  if (!state_.Data.Outputs.empty()) state_.Stats.BytesFlowOutput = state_.Data.Outputs.back().ByteSize;
}

}  // namespace quelta::engine2
