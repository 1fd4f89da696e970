#pragma once
// The plain logger of the maintenance commands: one line on standard error that starts
// with the local date and time ("2024/03/01 10:15:30 message").

#include <string>

namespace quelta::cmd {

// Writes the line and ends the process with status 1.
[[noreturn]] void PlainFatal(const std::string& message);

}  // namespace quelta::cmd
