// The node scripts' road: bind, run, write back, read $out.

#include "pkg/jsvm/script_context.h"

#include <utility>

namespace quelta::jsvm {
namespace {

// A value the memory limit refused is the script's failure, reported as its
// other failures are.
bool RefusedForMemory(const Error& error) { return error.code == ErrorCode::kRefused; }

// The false flag makes CodeErrorText take its "in javascript code" form, so a refused value never
// reads as a time limit.
std::string ScriptFailure(const Error& error) { return CodeErrorText(RunError{false, error.message}); }

// Writes one global back into its store; see WriteBackStores.
Result<void> WriteBack(Vm& vm, const char* name, store::Store& store) {
  // This compares map pointers, not contents. After `$data.count += 1` the global is still the
  // store's own map and needs no conversion; after `$data = {fresh: true}` it is not, and the
  // value is read through Get below.
  if (auto same = vm.BoundMap(name); same && same == store.GetAll()) {
    store.SetAll(std::move(same));
    return {};
  }
  std::string mustBeObject = std::string("[nodeError] ") + name + " must be an object after code executes";
  auto value = vm.Get(name);
  // This has to come before the general failure below, or a value refused for memory would be
  // reported as "must be an object".
  if (!value && RefusedForMemory(value.error())) return Fail(ScriptFailure(value.error()));
  if (!value) return Fail(mustBeObject + ": " + value.error().message);
  if (!value->is_object()) return Fail(mustBeObject);
  // The map is moved out of the local value, which get_ref allows only because is_object has just
  // been checked.
  store.SetAll(std::make_shared<ValueMap>(std::move(value->get_ref<ValueMap&>())));
  return {};
}

}  // namespace

Result<void> vmSet(Vm& vm, std::string_view name, Json& value) {
  if (auto ok = vm.BindValue(name, value); !ok) {
    return Fail("[nodeError] could not inject '" + std::string(name) + "' into JS runtime: " +
                ok.error().message);
  }
  return {};
}

Result<void> vmSetStore(Vm& vm, std::string_view name, store::Store& store) {
  if (auto ok = vm.BindMap(name, store.GetAll()); !ok) {
    return Fail("[nodeError] could not inject '" + std::string(name) + "' into JS runtime: " +
                ok.error().message);
  }
  return {};
}

std::string CodeErrorText(const RunError& error) {
  if (error.Interrupted) return "[codeError] execution time limit exceeded";
  return "[codeError] in javascript code: " + error.Message;
}

Result<void> WriteBackStores(Vm& vm, const ScriptStores& stores) {
  // $meta and $vars are bound for the script but not read back, so assigning a new object to
  // either has no effect on its store.
  for (auto [name, store] : {std::pair{"$data", stores.Data}, {"$web", stores.Web}, {"$brand", stores.Brand}}) {
    if (!store) continue;
    if (auto ok = WriteBack(vm, name, *store); !ok) return ok;
  }
  return {};
}

Result<Json> RunNodeScript(NodeScript script, std::string_view code) {
  auto vm = GetVm();
  if (!vm) return Fail("[nodeError] " + vm.error().message);
  // The values live here, for as long as the evaluation. $in and $out are
  // each copied from the input when the script first changes them.
  const Json& input = script.SharedInput ? *script.SharedInput : script.Input;
  Json in;
  Json out;
  Json inMeta = std::move(script.InputMeta);
  {
    // The reader lock covers only the binding and is released at the end of this block, so a long
    // script does not hold it while running.
    utils::OptionalReaderLock lock(script.Lock);
    const ScriptStores& s = script.Stores;
    for (auto [name, store] : {std::pair{"$meta", s.Meta}, {"$vars", s.Vars}, {"$data", s.Data},
                               {"$brand", s.Brand}}) {
      if (!store) continue;  // stays the empty default
      if (auto ok = vmSetStore(*vm, name, *store); !ok) return std::unexpected(ok.error());
    }
    // Both globals start from the same input but have separate copy targets, so `$in.name = 'Bob'`
    // leaves $out.name as it was.
    for (auto [name, copy] : {std::pair{"$in", &in}, {"$out", &out}}) {
      if (auto ok = vm->BindCopy(name, input, *copy); !ok) {
        return Fail("[nodeError] could not inject '" + std::string(name) + "' into JS runtime: " +
                    ok.error().message);
      }
    }
    if (auto ok = vmSet(*vm, "$inmeta", inMeta); !ok) return std::unexpected(ok.error());
    if (s.Web) {
      if (auto ok = vmSetStore(*vm, "$web", *s.Web); !ok) return std::unexpected(ok.error());
    }
  }
  // A failed run returns before the write-back. In-place changes to a live map stand, but a
  // replacement is lost: `$data = {a: 1}; throw 0` leaves the store with its old map.
  if (auto run = vm->Run(code, kScriptTimeLimit); !run) return Fail(CodeErrorText(run.error()));
  // Stores come before $out, so a store failure is the one reported when both are bad, and a bad
  // $out does not undo the stores already written.
  if (auto ok = WriteBackStores(*vm, script.Stores); !ok) return std::unexpected(ok.error());
  auto result = vm->Get("$out");
  if (!result && RefusedForMemory(result.error())) return Fail(ScriptFailure(result.error()));
  if (!result) {
    return Fail("[nodeError] $out contains a value that cannot be serialized as JSON data: " +
                result.error().message);
  }
  return result;
}

}  // namespace quelta::jsvm
