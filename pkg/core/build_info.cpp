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

namespace quelta::core {

const std::string& BuildVersion() {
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

}  // namespace quelta::core
