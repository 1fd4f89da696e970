// The JSON reader on any text: it fails or gives a value that the writer writes
// and that reads back as the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/utils/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelta;
  auto value = utils::ReadJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto text = utils::WriteJson(*value);
  if (!text) std::abort();  // a value the reader gave must have a written form
  auto back = utils::ReadJson(*text);
  if (!back || *back != *value) std::abort();
  return 0;
}
