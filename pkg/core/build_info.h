#pragma once
// The build facts (version, commit, build time, platform) and the default telemetry
// endpoint, fixed when the program is built.
// Each is empty when the build did not know it; readers show "unknown" for empty facts.

#include <string>

namespace quelta::core {

// The build version, such as "0.1.0".
const std::string& BuildVersion();
// The source commit the program was built from (short hash).
const std::string& BuildCommit();
// When the program was built, as RFC 3339 text in UTC.
const std::string& BuildTime();
// The operating system and processor architecture the program was built for, in the
// platform's lower-case names ("linux", "x86_64").
const std::string& BuildOs();
const std::string& BuildArch();

// The default telemetry endpoint given to the build: its address (empty when the build
// was given none) and its bearer token.
const std::string& DefaultTelemetryUrl();
const std::string& DefaultTelemetryToken();

}  // namespace quelta::core
