// Any script text run as the javascript node runs its code: the stores bound
// live, $in and $out copies of an input, the one-second limit and the memory
// limit, then the stores written back and $out read.

#include <cstdint>
#include <string>

#include "fuzz/script_stores.h"
#include "pkg/jsvm/script_context.h"
#include "pkg/utils/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelta;
  fuzz::ScriptStores s;
  jsvm::NodeScript script{.Stores = {&s.meta, &s.vars, &s.data, &s.web, &s.brand},
                          .Lock = &s.lock,
                          .Input = Json::parse(R"({"name": "Ann", "list": [1, [2, {"d": true}]]})"),
                          .InputMeta = Json::parse(R"({"data_size_bytes": 40})")};
  auto out = jsvm::RunNodeScript(std::move(script), std::string(reinterpret_cast<const char*>(bytes), size));
  // What the script left is written as any run writes it.
  if (out) (void)utils::WriteJson(*out);
  (void)utils::WriteJson(Json(*s.data.GetAll()));
  return 0;
}
