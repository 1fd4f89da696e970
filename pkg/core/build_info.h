#pragma once
// The build facts: version, commit and build time, fixed when the program is built.
// Each is empty when the build did not know it; readers show "unknown" for empty facts.

#include <string>

namespace quelta::core {

// The build version, such as "0.1.0".
const std::string& BuildVersion();
// The source commit the program was built from (short hash).
const std::string& BuildCommit();
// When the program was built, as RFC 3339 text in UTC.
const std::string& BuildTime();

}  // namespace quelta::core
