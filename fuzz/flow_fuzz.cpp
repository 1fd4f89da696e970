// The flow-definition decoder on any text: it fails or gives a definition whose
// encoded form decodes to the same encoded form again.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/flow/flow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelta;
  auto decoded = flow::FromJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  (void)decoded->GetHeadNode();
  std::string text = flow::ToJson(*decoded);
  auto again = flow::FromJson(text);
  if (!again || flow::ToJson(*again) != text) std::abort();
  return 0;
}
