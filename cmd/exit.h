#pragma once
// Ending the process: flushes the output and stops the script interpreter first, which
// would otherwise crash while the process exits.

#include <string>

namespace quelta::cmd {

// Ends the process with `status`.
[[noreturn]] void ExitProcess(int status);

// Writes a fatal line to the process log (with the error as its `error` field when not
// empty) and ends the process with status 1.
[[noreturn]] void Fatal(const std::string& message, const std::string& error = "");

}  // namespace quelta::cmd
