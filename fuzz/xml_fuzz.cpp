// The XML body reader on any text: it fails or gives an object the JSON writer writes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/utils/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelta;
  auto value = utils::ReadXmlObject(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (!value->is_object() || !utils::WriteJson(*value)) std::abort();
  return 0;
}
