#pragma once
// The seam between the `server` command's start-up sequence and the server runtime.

#include <functional>
#include <memory>
#include <string>

#include "pkg/config/server_opts.h"
#include "pkg/utils/error.h"

namespace quelta::db {
class Pool;
}

namespace quelta::cmd {

// The operations of a created Server that the start-up sequence calls, in this order:
// start it, and shut it down on a signal or a failed start. Called from the main thread.
struct ServerRuntime {
  // Starts the server; an error means the caller shuts it down with "startup failed".
  std::function<Result<void>()> Start;
  // Shuts the server down with the reason; acts only on its first call.
  std::function<void(const std::string& reason)> ShutdownLocking;
  // Blocks until the server's shutdown has completed (also one it began itself).
  std::function<void()> WaitShutdownComplete;
};

// Creates the Server over the connected and migrated database, with a copy of the
// options and the instance id (CreateServer, with the process logger). Never fails.
using CreateServerFn = std::function<ServerRuntime(std::shared_ptr<db::Pool> db,
                                                   const config::ServerOpts& opts,
                                                   const std::string& instance_id)>;

// The server runtime's CreateServer; empty while the runtime is not part of the program.
CreateServerFn ServerFactory();

// Starts the server and waits for SIGINT, SIGTERM or SIGHUP, or for the server to shut
// itself down. A failed start shuts it down with "startup failed" and ends with the fatal
// line "server failed to start". A signal shuts it down with the reason "interrupt"
// (SIGINT), "terminated" (SIGTERM) or "hangup" (SIGHUP) and gives 0 once the shutdown has returned; a shutdown the
// server began itself (a listener that failed) gives 1, so a supervisor sees the failure.
int StartAndWait(ServerRuntime& server);

}  // namespace quelta::cmd
