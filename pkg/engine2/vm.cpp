// Condition scripts of the engine.

#include "pkg/engine2/vm.h"

namespace quelta::engine2 {
namespace {

// Binds a copy of an envelope's data as `name`: objects live over the copy.
Result<void> BindData(jsvm::Vm& vm, const char* name, std::unique_ptr<Json>& copy, const Json& data) {
  copy = std::make_unique<Json>(data);
  return vm.BindValue(name, *copy);
}

// Puts a condition's in-place changes back into the envelope it read. The raw
// text and the byte size stay those of the value it came with.
void PutBack(data::Envelope* env, const std::unique_ptr<Json>& copy) {
  if (!env || !copy || *copy == env->GetData()) return;
  (void)env->GetRaw();  // a deferred text is written from the old value first
  env->Data = data::NewData(std::move(*copy));
  env->ByteSizeOfData = false;
}

}  // namespace

Result<ConditionVm> getVm(const ConditionContext& ctx) {
  auto vm = jsvm::GetVm();
  if (!vm) return std::unexpected(vm.error());
  ConditionVm cvm{nullptr, nullptr, std::move(*vm)};
  utils::OptionalReaderLock read(ctx.Lock);
  const RunStores& s = ctx.Stores;
  for (auto [name, store] : {std::pair{"$meta", s.Meta}, {"$vars", s.Vars}, {"$data", s.Data}, {"$web", s.Web}}) {
    if (!store) continue;  // stays the empty default
    if (auto ok = cvm.Vm.BindMap(name, store->GetAll()); !ok) return std::unexpected(ok.error());
  }
  if (ctx.Mode == "task" || ctx.Mode == "web") {
    auto ok = BindData(cvm.Vm, "$last", cvm.Last, ctx.FirstOutput ? ctx.FirstOutput->GetData() : Json::object());
    if (!ok) return std::unexpected(ok.error());
  }
  if (ctx.Mode == "task") {
    if (ctx.Input && ctx.Input->Format == data::kFormatJson) {
      if (auto ok = BindData(cvm.Vm, "$in", cvm.In, ctx.Input->GetData()); !ok) return std::unexpected(ok.error());
      if (auto ok = cvm.Vm.SetValue("$inmeta", ctx.Input->GetStoreValue()); !ok) return std::unexpected(ok.error());
    } else {
      for (const char* name : {"$in", "$inmeta"}) {
        if (auto ok = cvm.Vm.SetValue(name, nullptr); !ok) return std::unexpected(ok.error());
      }
    }
  }
  return cvm;
}

Result<bool> evalCondition(const ConditionContext& ctx, const std::string& code) {
  auto cvm = getVm(ctx);
  if (!cvm) return std::unexpected(cvm.error());
  auto run = cvm->Vm.Run(code, jsvm::kScriptTimeLimit);
  {
    utils::OptionalWriterLock write(ctx.Lock);
    PutBack(ctx.FirstOutput, cvm->Last);
    PutBack(ctx.Input, cvm->In);
  }
  if (!run) {
    if (run.error().Interrupted) return Fail("condition evaluation error, execution time limit exceeded");
    if (ctx.Debug) ctx.Debug("condition evaluation error: " + run.error().Message);
    return Fail(run.error().Message);
  }
  return cvm->Vm.CompletionIsTrue();
}

}  // namespace quelta::engine2
