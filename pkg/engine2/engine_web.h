#pragma once
// The web runner's state of one page request.

namespace quelta::engine2 {

// The page request, the answer being built and the step being handled. The
// web runner is not in place yet: a run of a web flow fails with "web flows
// cannot be run yet", and this record holds nothing.
struct UiState {};

}  // namespace quelta::engine2
