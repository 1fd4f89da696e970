// Any script text run as the javascript node runs its code: the stores bound
// live, $in and $out copies of an input, the one-second limit and the memory
// limit, then the stores written back and $out read.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/jsvm/script_context.h"
#include "pkg/utils/json.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelta::jsvm::InitProcess();
  // libFuzzer ends with exit(); the interpreter must be shut down before the statics go.
  std::atexit(quelta::jsvm::ShutdownProcess);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelta;
  store::Store meta = store::NewStore("meta");
  store::Store vars = store::NewStore("vars");
  store::Store data = store::NewStore("data");
  store::Store web = store::NewStore("uidata");
  store::Store brand = store::NewStore("brand");
  (void)data.Set("count", 3.0);
  (void)data.Set("obj", Json::parse(R"({"a": [1, {"b": null}], "s": "x"})"));
  (void)vars.Set("key", "v");
  std::shared_mutex lock;
  jsvm::NodeScript script{.Stores = {&meta, &vars, &data, &web, &brand},
                          .Lock = &lock,
                          .Input = Json::parse(R"({"name": "Ann", "list": [1, [2, {"d": true}]]})"),
                          .InputMeta = Json::parse(R"({"data_size_bytes": 40})")};
  auto out = jsvm::RunNodeScript(std::move(script), std::string(reinterpret_cast<const char*>(bytes), size));
  // What the script left is written as any run writes it.
  if (out) (void)utils::WriteJson(*out);
  (void)utils::WriteJson(Json(*data.GetAll()));
  return 0;
}
