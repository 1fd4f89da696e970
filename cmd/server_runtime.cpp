#include "cmd/server_runtime.h"

#include "pkg/server/server.h"

namespace quelta::cmd {

CreateServerFn ServerFactory() {
  return [](std::shared_ptr<db::Pool> db, const config::ServerOpts& opts,
            const std::string& instance_id) {
    // The runtime's closures own the Server; it is destroyed with them, before the script
    // interpreter stops at the end of the process.
    std::shared_ptr<server::Server> s = server::CreateServer(std::move(db), opts);
    s->InstanceId = instance_id;
    ServerRuntime r;
    r.Start = [s] { return s->Start(); };
    r.ShutdownLocking = [s](const std::string& reason) { s->ShutdownLocking(reason); };
    r.WaitShutdownComplete = [s] { s->WaitShutdownComplete(); };
    return r;
  };
}

}  // namespace quelta::cmd
