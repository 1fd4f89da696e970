// The web runner's entry point. Web flows are validated and accepted by
// SetFlow like the other modes, but their runner is not in place yet.

#include "pkg/engine2/engine.h"

namespace quelta::engine2 {

Result<void> E2::runWeb() { return Fail("web flows cannot be run yet"); }

}  // namespace quelta::engine2
