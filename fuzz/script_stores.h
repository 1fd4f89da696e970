#pragma once
// What the script fuzz targets share: the interpreter started before the first
// input, and a run's stores with a few values in them. Header-only, one
// fuzz executable each.

#include <cstdlib>

#include "pkg/jsvm/jsvm.h"
#include "pkg/store/store.h"
#include "pkg/utils/mutex.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quelta::jsvm::InitProcess();
  // libFuzzer ends with exit(); the interpreter must be shut down before the statics go.
  std::atexit(quelta::jsvm::ShutdownProcess);
  return 0;
}

namespace quelta::fuzz {

// The stores of one run, as a flow's nodes see them. One input's; not shared.
struct ScriptStores {
  store::Store meta = store::NewStore("meta");
  store::Store vars = store::NewStore("vars");
  store::Store data = store::NewStore("data");
  store::Store web = store::NewStore("uidata");
  store::Store brand = store::NewStore("brand");
  utils::SharedMutex lock;

  ScriptStores() {
    (void)data.Set("count", 3.0);
    (void)data.Set("obj", Json::parse(R"({"a": [1, {"b": null}], "s": "x"})"));
    (void)vars.Set("key", "v");
  }
};

}  // namespace quelta::fuzz
