#include "cmd/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "pkg/jsvm/jsvm.h"
#include "pkg/utils/log.h"

namespace quelta::cmd {

void ExitProcess(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  if (jsvm::IsInitialized()) jsvm::ShutdownProcess();
  std::exit(status);
}

void Fatal(const std::string& message, const std::string& error) {
  // The logger ends the process without running exit handlers, so the interpreter's
  // teardown (which would crash then) never runs.
  std::cout.flush();
  if (error.empty()) log::Fatal(message);
  log::Fatal(message, {log::Err(error)});
}

}  // namespace quelta::cmd
