// Task-level conditions on any script text, with the run's stores, the first output
// and the flow input bound as a task flow binds them.

#include <cstdint>
#include <string>

#include "fuzz/script_stores.h"
#include "pkg/data/constructors.h"
#include "pkg/engine2/vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelta;
  fuzz::ScriptStores s;
  data::Envelope output = data::FromJsonBytes(data::kOriginNode, R"({"ok": true, "list": [1, 2]})").value();
  data::Envelope input = data::FromJsonBytes(data::kOriginFlow, R"({"name": "Ann"})").value();
  engine2::ConditionContext ctx{{&s.meta, &s.vars, &s.data, &s.web, &s.brand}, &s.lock, "task", &output, &input, {}};
  (void)engine2::evalCondition(ctx, std::string(reinterpret_cast<const char*>(bytes), size));
  // What the script left in the stores and envelopes is written as any run writes it.
  (void)utils::WriteJson(Json(*s.data.GetAll()));
  (void)utils::WriteJson(output.GetData());
  return 0;
}
