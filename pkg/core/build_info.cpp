/*
 * Turns macros set by the build into strings handed out by reference. A macro that the build
 * leaves undefined falls back to the empty text, so the code compiles without any of them, for
 * instance in a plain local build.
 */
#include "pkg/core/build_info.h"

// The build passes these to this file alone, so a new commit rebuilds only it.
#ifndef QUELTA_BUILD_VERSION
#define QUELTA_BUILD_VERSION ""
#endif
#ifndef QUELTA_BUILD_COMMIT
#define QUELTA_BUILD_COMMIT ""
#endif
#ifndef QUELTA_BUILD_TIME
#define QUELTA_BUILD_TIME ""
#endif
#ifndef QUELTA_BUILD_OS
#define QUELTA_BUILD_OS ""
#endif
#ifndef QUELTA_BUILD_ARCH
#define QUELTA_BUILD_ARCH ""
#endif
#ifndef QUELTA_TELEMETRY_DEFAULT_URL
#define QUELTA_TELEMETRY_DEFAULT_URL ""
#endif
#ifndef QUELTA_TELEMETRY_DEFAULT_TOKEN
#define QUELTA_TELEMETRY_DEFAULT_TOKEN ""
#endif

namespace quelta::core {

const std::string& BuildVersion() {
  // A function-local static is built once, at the first call, even when threads race for it. It
  // lasts until program exit, so callers may keep the reference.
  static const std::string value = QUELTA_BUILD_VERSION;
  return value;
}

const std::string& BuildCommit() {
  static const std::string value = QUELTA_BUILD_COMMIT;
  return value;
}

const std::string& BuildTime() {
  static const std::string value = QUELTA_BUILD_TIME;
  return value;
}

const std::string& BuildOs() {
  static const std::string value = QUELTA_BUILD_OS;
  return value;
}

const std::string& BuildArch() {
  static const std::string value = QUELTA_BUILD_ARCH;
  return value;
}

const std::string& DefaultTelemetryUrl() {
  static const std::string value = QUELTA_TELEMETRY_DEFAULT_URL;
  return value;
}

const std::string& DefaultTelemetryToken() {
  static const std::string value = QUELTA_TELEMETRY_DEFAULT_TOKEN;
  return value;
}

}  // namespace quelta::core
