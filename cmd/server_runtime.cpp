#include "cmd/server_runtime.h"

namespace quelta::cmd {

CreateServerFn ServerFactory() {
  // The server runtime is connected here once it is part of the program.
  return nullptr;
}

}  // namespace quelta::cmd
