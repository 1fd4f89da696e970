// The duration parser on any text: it fails or gives a duration whose written form
// parses back to the same duration.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/utils/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelta;
  auto d = utils::ParseDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  auto back = utils::ParseDuration(utils::FormatDuration(*d));
  if (!back || *back != *d) std::abort();
  return 0;
}
