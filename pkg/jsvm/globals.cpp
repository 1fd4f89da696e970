// The class of every fresh global, and the globals the host defines for a
// script made only when the script first names them.

#include <js/Object.h>
#include <js/String.h>

#include <algorithm>

#include "pkg/jsvm/internal.h"

namespace quelta::jsvm::internal {
namespace {

constexpr uint32_t kStateSlot = 0;  // one of the slots globals keep for the host

Vm::State* StateOf(JSObject* global) {
  JS::Value slot = JS::GetReservedSlot(global, kStateSlot);
  return slot.isUndefined() ? nullptr : static_cast<Vm::State*>(slot.toPrivate());
}

template <class Pending>
auto FindByName(Pending& pending, std::string_view name) {
  return std::find_if(pending.begin(), pending.end(), [&](const PendingGlobal& p) { return p.name == name; });
}

auto FindById(std::vector<PendingGlobal>& pending, jsid id) {
  if (!id.isAtom()) return pending.end();
  JSLinearString* name = id.toLinearString();
  return std::find_if(pending.begin(), pending.end(),
                      [&](const PendingGlobal& p) { return JS_LinearStringEqualsAscii(name, p.name.c_str()); });
}

// Makes the pending global at `it` the global's own member. Once made (and
// deleted, say, by the script), it is never made again.
bool Make(JSContext* cx, JS::HandleObject global, std::vector<PendingGlobal>& pending,
          std::vector<PendingGlobal>::iterator it) {
  PendingGlobal made = std::move(*it);
  pending.erase(it);
  JS::RootedObject obj(cx, made.live ? NewLiveMap(cx, std::move(*made.live)) : JS_NewPlainObject(cx));
  return obj && JS_DefineProperty(cx, global, made.name.c_str(), obj, JSPROP_ENUMERATE | JSPROP_RESOLVING);
}

// The pending globals first (the host's definitions replace a standard class
// of the same name, as defining them up front did), then the standard classes.
bool ResolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
  if (Vm::State* state = StateOf(global)) {
    if (auto it = FindById(state->pending, id); it != state->pending.end()) {
      *resolved = true;
      return Make(cx, global, state->pending, it);
    }
  }
  return JS_ResolveStandardClass(cx, global, id, resolved);
}

// Must not allocate or run script: a look at the names.
bool MayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybeGlobal) {
  if (JS_MayResolveStandardClass(names, id, maybeGlobal)) return true;
  if (!maybeGlobal) return id.isAtom();
  Vm::State* state = StateOf(maybeGlobal);
  return state && FindById(state->pending, id) != state->pending.end();
}

// Listing the global's members makes the pending globals first, so that they
// are listed as the members they are.
bool EnumerateGlobal(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector properties,
                     bool enumerableOnly) {
  if (Vm::State* state = StateOf(global)) {
    while (!state->pending.empty()) {
      if (!Make(cx, global, state->pending, state->pending.begin())) return false;
    }
  }
  return JS_NewEnumerateStandardClasses(cx, global, properties, enumerableOnly);
}

const JSClassOps kGlobalClassOps = {nullptr,          nullptr, nullptr, EnumerateGlobal, ResolveGlobal,
                                    MayResolveGlobal, nullptr, nullptr, nullptr,         JS_GlobalObjectTraceHook};

}  // namespace

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kGlobalClassOps};

void AttachState(Vm::State& state) {
  JS::SetReservedSlot(state.global, kStateSlot, JS::PrivateValue(&state));
}

void DetachState(Vm::State& state) {
  JS::SetReservedSlot(state.global, kStateSlot, JS::UndefinedValue());
}

Result<void> DefineLater(Vm::State& state, std::string_view name, std::optional<LiveRef> live) {
  // A pending global is no member of the global yet: the interpreter makes it
  // (ResolveGlobal) before anything defines or reads a member of that name.
  if (auto it = FindByName(state.pending, name); it != state.pending.end()) {
    it->live = std::move(live);
    return {};
  }
  JSContext* cx = state.cx;
  JSAutoRealm realm(cx, state.global);
  std::string key(name);
  bool exists = false;
  if (!JS_AlreadyHasOwnProperty(cx, state.global, key.c_str(), &exists)) return Fail(TakeError(cx));
  if (exists) {  // made already, or the script's own: replaced at once
    JS::RootedObject obj(cx, live ? NewLiveMap(cx, std::move(*live)) : JS_NewPlainObject(cx));
    if (!obj || !JS_DefineProperty(cx, state.global, key.c_str(), obj, JSPROP_ENUMERATE)) {
      return Fail(TakeError(cx));
    }
    return {};
  }
  state.pending.push_back(PendingGlobal{std::move(key), std::move(live)});
  return {};
}

void NoteHostDefined(Vm::State& state, std::string_view name) {
  if (auto it = FindByName(state.pending, name); it != state.pending.end()) state.pending.erase(it);
}

const PendingGlobal* FindPending(const Vm::State& state, std::string_view name) {
  auto it = FindByName(state.pending, name);
  return it == state.pending.end() ? nullptr : &*it;
}

}  // namespace quelta::jsvm::internal

namespace quelta::jsvm {

Result<void> initDefaultStores(Vm& vm) {
  for (const char* name : {"$meta", "$vars", "$data", "$web", "$brand", "$last"}) {
    if (auto ok = internal::DefineLater(vm.state(), name, std::nullopt); !ok) return ok;
  }
  return {};
}

}  // namespace quelta::jsvm
