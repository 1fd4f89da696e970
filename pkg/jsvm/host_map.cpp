// Live host maps: a proxy whose properties are the members of a host map, so a
// script's reads and writes reach the map at once. This file is built without
// RTTI because the interpreter's library has none and the handler derives from
// one of its classes.

#include <js/Proxy.h>
#include <jsfriendapi.h>

#include <utility>

#include "pkg/jsvm/internal.h"

namespace quelta::jsvm::internal {
namespace {

// Reads a property key as a map key; false for symbols (never map members).
bool KeyOf(JSContext* cx, JS::HandleId id, std::string& key, bool& ok) {
  ok = true;
  if (id.isInt()) {
    key = std::to_string(id.toInt());
    return true;
  }
  if (!id.isString()) return false;
  JS::RootedString str(cx, id.toString());
  ok = StringToUtf8(cx, str, key);
  return ok;
}

bool ReportDetached(JSContext* cx) {
  JS_ReportErrorUTF8(cx, "the host object behind this value no longer exists");
  return false;
}

class LiveMapHandler final : public js::BaseProxyHandler {
 public:
  // mHasPrototype: members not in the map are looked up on Object.prototype by
  // the engine itself, so methods such as hasOwnProperty keep working.
  constexpr LiveMapHandler() : js::BaseProxyHandler(&kFamily, /*aHasPrototype=*/true) {}

  static const char kFamily;

  static LiveRef& Ref(JSObject* proxy) {
    return *static_cast<LiveRef*>(js::GetProxyPrivate(proxy).toPrivate());
  }

  bool getOwnPropertyDescriptor(
      JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
      JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    desc.set(mozilla::Nothing());
    JS::RootedValue value(cx);
    bool found = false;
    if (!Lookup(cx, proxy, id, &value, found)) return false;
    if (found) {
      desc.set(mozilla::Some(JS::PropertyDescriptor::Data(
          value, {JS::PropertyAttribute::Configurable, JS::PropertyAttribute::Enumerable,
                  JS::PropertyAttribute::Writable})));
    }
    return true;
  }

  bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                      JS::Handle<JS::PropertyDescriptor> desc,
                      JS::ObjectOpResult& result) const override {
    std::string key;
    bool ok;
    if (!KeyOf(cx, id, key, ok)) {
      if (!ok) return false;
      JS_ReportErrorUTF8(cx, "symbol members cannot be stored in a host object");
      return false;
    }
    if (desc.isAccessorDescriptor()) {
      JS_ReportErrorUTF8(cx, "getters and setters cannot be stored in a host object");
      return false;
    }
    Json converted;  // a descriptor without a value defines undefined: null
    if (desc.hasValue()) {
      ConversionFault fault;
      if (!FromJs(cx, desc.value(), converted, fault, false)) {
        if (!fault.empty()) {
          JS_ReportErrorUTF8(cx, "cannot store '%s' in a host object: %s", key.c_str(),
                             fault.text.c_str());
        }
        return false;
      }
    }
    ValueMap* map = ResolveToChange(Ref(proxy));
    if (!map) return ReportDetached(cx);
    (*map)[key] = std::move(converted);
    return result.succeed();
  }

  bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy,
                       JS::MutableHandleIdVector props) const override {
    const ValueMap* map = Resolve(Ref(proxy));
    if (!map) return true;
    // Copy the keys first: creating ids may run the garbage collector, never script.
    std::vector<std::string> keys;
    keys.reserve(map->size());
    for (const auto& [key, _] : *map) keys.push_back(key);
    JS::RootedId id(cx);
    for (const auto& key : keys) {
      JS::RootedString str(cx, NewString(cx, key));
      if (!str || !JS_StringToId(cx, str, &id) || !props.append(id)) return false;
    }
    return true;
  }

  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
               JS::ObjectOpResult& result) const override {
    std::string key;
    bool ok;
    if (!KeyOf(cx, id, key, ok)) {
      if (!ok) return false;
      return result.succeed();
    }
    if (ValueMap* map = ResolveToChange(Ref(proxy))) map->erase(key);
    return result.succeed();
  }

  bool getPrototypeIfOrdinary(JSContext*, JS::HandleObject proxy, bool* isOrdinary,
                              JS::MutableHandleObject protop) const override {
    *isOrdinary = true;
    protop.set(js::GetStaticPrototype(proxy));
    return true;
  }

  bool preventExtensions(JSContext* cx, JS::HandleObject, JS::ObjectOpResult&) const override {
    JS_ReportErrorUTF8(cx, "a host object cannot be frozen or sealed");
    return false;
  }

  bool isExtensible(JSContext*, JS::HandleObject, bool* extensible) const override {
    *extensible = true;
    return true;
  }

  bool hasOwn(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
    *bp = false;
    std::string key;
    bool ok;
    if (!KeyOf(cx, id, key, ok)) return ok;
    const ValueMap* map = Resolve(Ref(proxy));
    *bp = map && map->contains(key);
    return true;
  }

  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue, JS::HandleId id,
           JS::MutableHandleValue vp) const override {
    bool found = false;
    vp.setUndefined();
    return Lookup(cx, proxy, id, vp, found);
  }

  const char* className(JSContext*, JS::HandleObject) const override { return "Object"; }

  void finalize(JS::GCContext*, JSObject* proxy) const override { delete &Ref(proxy); }

 private:
  // The member `id` as a script value: objects as live maps one level deeper.
  static bool Lookup(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                     JS::MutableHandleValue vp, bool& found) {
    std::string key;
    bool ok;
    if (!KeyOf(cx, id, key, ok)) return ok;
    const LiveRef& ref = Ref(proxy);
    const ValueMap* map = Resolve(ref);
    if (!map) return true;
    auto it = map->find(key);
    if (it == map->end()) return true;
    found = true;
    if (it->second.is_object()) {
      LiveRef nested = ref;
      nested.path.push_back(key);
      JSObject* obj = NewLiveMap(cx, std::move(nested));
      if (!obj) return false;
      vp.setObject(*obj);
      return true;
    }
    // The conversion runs no script, so the member cannot change under it.
    return ToJs(cx, it->second, vp);
  }
};

const char LiveMapHandler::kFamily = 0;
const LiveMapHandler kHandler;

}  // namespace

JSObject* NewLiveMap(JSContext* cx, LiveRef ref) {
  JS::RootedObject proto(cx, JS::GetRealmObjectPrototype(cx));
  if (!proto) return nullptr;
  auto* owned = new LiveRef(std::move(ref));
  JS::RootedValue priv(cx, JS::PrivateValue(owned));
  JSObject* obj = js::NewProxyObject(cx, &kHandler, priv, proto);
  if (!obj) delete owned;
  return obj;
}

const LiveRef* GetLiveRef(JSObject* obj) {
  if (!obj || !js::IsProxy(obj) || js::GetProxyHandler(obj) != &kHandler) return nullptr;
  return &LiveMapHandler::Ref(obj);
}

namespace {

// The map at `path` below `map`; null when the path no longer leads to one.
template <class Map>
Map* Walk(Map* map, const std::vector<std::string>& path) {
  for (const auto& key : path) {
    if (!map) return nullptr;
    auto it = map->find(key);
    if (it == map->end() || !it->second.is_object()) return nullptr;
    map = it->second.template get_ptr<Map*>();
  }
  return map;
}

}  // namespace

const ValueMap* Resolve(const LiveRef& ref) {
  if (ref.deferred && !ref.deferred->made) return Walk<const ValueMap>(ref.deferred->source, ref.path);
  return Walk(ref.root.get(), ref.path);
}

ValueMap* ResolveToChange(const LiveRef& ref) {
  if (ref.deferred) ref.deferred->Make();
  return Walk(ref.root.get(), ref.path);
}

}  // namespace quelta::jsvm::internal
