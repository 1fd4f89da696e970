#pragma once
// Private to pkg/jsvm: the pieces that touch the interpreter's own types. Only
// this package's sources include it (it pulls in the interpreter's headers).

#include <jsapi.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/jsvm/jsvm.h"
#include "pkg/utils/json.h"

namespace quelta::jsvm {
namespace internal {

struct ThreadContext;

}  // namespace internal

struct Vm::State {
  internal::ThreadContext* tc;
  JSContext* cx;
  JS::PersistentRootedObject global;
  JS::PersistentRootedValue completion;

  State(internal::ThreadContext* t, JSContext* c, JSObject* g)
      : tc(t), cx(c), global(c, g), completion(c) {}
};

namespace internal {

// Deepest nesting that conversions between script and host values follow;
// deeper values (and cycles, which never end) are refused.
inline constexpr int kMaxConvertDepth = 200;

// Where a live map proxy points: a root map and the keys that lead from it to a
// nested object. The path is resolved on every access, so a script that keeps
// a nested object after its member was replaced or deleted never reaches freed
// memory: the proxy then simply finds nothing.
struct LiveRef {
  std::shared_ptr<ValueMap> root;
  std::vector<std::string> path;
};

// A new script object that shows the map at `ref` live. Null with a pending
// exception on failure.
JSObject* NewLiveMap(JSContext* cx, LiveRef ref);

// The reference of a live map proxy; null for any other object.
const LiveRef* GetLiveRef(JSObject* obj);

// The map that `ref` points to now; null when the path no longer leads to an
// object.
ValueMap* Resolve(const LiveRef& ref);

// Converts a host value to a script copy (objects to plain script objects,
// arrays to arrays). False with a pending exception.
bool ToJs(JSContext* cx, const Json& value, JS::MutableHandleValue out);

// Converts a script value to a host value (objects to maps, arrays to lists,
// undefined to null; members that are undefined are left out). On false,
// `fault` names a value with no JSON form (a function, NaN, a cycle) when no
// script exception is pending, and is empty when the script failed (an
// exception is pending or the run was interrupted).
bool FromJs(JSContext* cx, JS::HandleValue value, Json& out, std::string& fault);

// A script text from UTF-8 bytes; invalid sequences become U+FFFD.
JSString* NewString(JSContext* cx, std::string_view utf8);

// The UTF-8 bytes of a script text; lone surrogates become U+FFFD.
bool StringToUtf8(JSContext* cx, JS::HandleString str, std::string& out);

// The pending exception as text, with its position as "<eval>:line:column";
// clears it. Reading it may run script (a thrown object's toString).
std::string TakeError(JSContext* cx);

}  // namespace internal
}  // namespace quelta::jsvm
