#pragma once
// The script context of the node scripts (the javascript node and the HTTP
// request node's post-request code): what they bind, how a run's failure reads
// and how the stores are written back afterwards.
//
//   jsvm::NodeScript script{.Stores = stores, .Lock = ctx.EngineCtx.EngineLock,
//                           .InputMeta = ctx.InputEnv.GetStoreValue(),
//                           .SharedInput = ctx.InputEnv.Data};
//   Result<Json> out = jsvm::RunNodeScript(std::move(script), code);   // the value of $out

#include <memory>
#include <string>
#include <string_view>

#include "pkg/jsvm/jsvm.h"
#include "pkg/store/store.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"
#include "pkg/utils/mutex.h"

namespace quelta::jsvm {

// The node's store copies that a script sees as $meta, $vars, $data, $web and
// $brand. Web is null when the run context has no web store; any other null
// store leaves its global the empty default and is not written back.
struct ScriptStores {
  store::Store* Meta = nullptr;
  store::Store* Vars = nullptr;
  store::Store* Data = nullptr;
  store::Store* Web = nullptr;
  store::Store* Brand = nullptr;
};

// Sets the global `name` to `value` (live for objects, see Vm::BindValue);
// fails with "[nodeError] could not inject '<name>' into JS runtime: <message>".
Result<void> vmSet(Vm& vm, std::string_view name, Json& value);

// Binds a store's map live as the global `name`, failing as vmSet does.
Result<void> vmSetStore(Vm& vm, std::string_view name, store::Store& store);

// The text of a failed run as the node scripts report it: "[codeError]
// execution time limit exceeded" for an interruption, else "[codeError] in
// javascript code: <the interpreter's text>".
std::string CodeErrorText(const RunError& error);

// Writes $data, then $web, then $brand back into the (non-null)
// store copies, stopping at the first failure: a global that is not an object
// fails with "[nodeError] $data must be an object after code executes" (and the
// same for $web and $brand); the map the script left in place stays the store's
// map, any other object becomes its new map. Replacements made before a
// failure stay.
Result<void> WriteBackStores(Vm& vm, const ScriptStores& stores);

// One run of a node script: the stores are bound live under the engine's read
// lock (when given), $in and $out are two copies of the input (each made only
// when the script first changes it), $inmeta is `InputMeta`; the script runs
// with the one-second limit; the stores are written back. Gives the value of
// $out, or the error text as the node reports it. The input is `SharedInput`
// when set (an envelope's data, left unchanged), else `Input`.
struct NodeScript {
  ScriptStores Stores;
  utils::SharedMutex* Lock = nullptr;
  Json Input;
  Json InputMeta;
  std::shared_ptr<const Json> SharedInput;
};
Result<Json> RunNodeScript(NodeScript script, std::string_view code);

}  // namespace quelta::jsvm
