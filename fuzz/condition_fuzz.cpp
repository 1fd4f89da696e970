// Task-level conditions on any script text, with the run's stores, the first output
// and the flow input bound as a task flow binds them.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/data/constructors.h"
#include "pkg/engine2/vm.h"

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
  data::Envelope output = data::FromJsonBytes(data::kOriginNode, R"({"ok": true, "list": [1, 2]})").value();
  data::Envelope input = data::FromJsonBytes(data::kOriginFlow, R"({"name": "Ann"})").value();
  engine2::ConditionContext ctx{{&meta, &vars, &data, &web, &brand}, &lock, "task", &output, &input, {}};
  (void)engine2::evalCondition(ctx, std::string(reinterpret_cast<const char*>(bytes), size));
  // What the script left in the stores and envelopes is written as any run writes it.
  (void)utils::WriteJson(Json(*data.GetAll()));
  (void)utils::WriteJson(output.GetData());
  return 0;
}
