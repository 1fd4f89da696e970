// The `lib` helper functions and their binding to scripts.

#include "pkg/jsvm/lib.h"

#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertySpec.h>
#include <cstdio>
#include <ctime>

#include "pkg/jsvm/internal.h"
#include "pkg/utils/base64.h"
#include "pkg/utils/cryption.h"
#include "pkg/utils/uuid.h"

namespace quelta::jsvm {
namespace {

// The i-th argument as text: missing, undefined and null give the empty text,
// anything else the language's conversion to text.
bool ArgText(JSContext* cx, const JS::CallArgs& args, unsigned i, std::string& out) {
  out.clear();
  if (i >= args.length() || args[i].isNullOrUndefined()) return true;
  // Converting an object can run the script's own toString, and a symbol throws. The null string
  // then makes this return false, which the callers hand on to the engine.
  JS::RootedString str(cx, JS::ToString(cx, args[i]));
  return str && internal::StringToUtf8(cx, str, out);
}

bool ReturnText(JSContext* cx, const JS::CallArgs& args, std::string_view text) {
  JSString* str = internal::NewString(cx, text);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// Fn is a template argument, not a captured value, so each use in the table becomes a native of
// its own with the plain signature the engine calls.
template <std::string (*Fn)(std::string_view)>
bool TextFunction(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string text;
  if (!ArgText(cx, args, 0, text)) return false;
  return ReturnText(cx, args, Fn(text));
}

bool JsUuid(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return ReturnText(cx, args, libUuid());
}

bool JsNowIso(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return ReturnText(cx, args, libNowISO(std::chrono::system_clock::now()));
}

// The value passes int32 range but stays far below 2^53, so the double holds it exactly:
// 1709283903007 reaches the script unchanged.
bool JsNowMs(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setNumber(static_cast<double>(libNowMs(std::chrono::system_clock::now())));
  return true;
}

bool JsNowSec(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setNumber(static_cast<double>(libNowSec(std::chrono::system_clock::now())));
  return true;
}

// A row's index is also its bit in kMadeSlot: UUID is bit 0, SHA256 bit 4. The bits live in an
// int32, which bounds the number of rows, and the loops below stop at the null name of JS_FS_END.
const JSFunctionSpec kLibFunctions[] = {
    JS_FN("UUID", JsUuid, 0, JSPROP_ENUMERATE),
    JS_FN("NowISO", JsNowIso, 0, JSPROP_ENUMERATE),
    JS_FN("NowMs", JsNowMs, 0, JSPROP_ENUMERATE),
    JS_FN("NowSec", JsNowSec, 0, JSPROP_ENUMERATE),
    JS_FN("SHA256", TextFunction<libSha256>, 1, JSPROP_ENUMERATE),
    JS_FN("Base64Encode", TextFunction<base64Encode>, 1, JSPROP_ENUMERATE),
    JS_FN("Base64Decode", TextFunction<base64Decode>, 1, JSPROP_ENUMERATE),
    JS_FN("Base64EncodeUrl", TextFunction<base64EncodeUrl>, 1, JSPROP_ENUMERATE),
    JS_FN("Base64DecodeUrl", TextFunction<base64DecodeUrl>, 1, JSPROP_ENUMERATE),
    JS_FS_END};

// `lib` makes each helper when a script first names it (or lists them all):
// most scripts use none, and making all nine for every fresh global cost a
// short evaluation a twentieth of its time. A reserved slot keeps the helpers
// made so far, so one the script deleted or replaced is not made again.
constexpr uint32_t kMadeSlot = 0;

bool MakeHelper(JSContext* cx, JS::HandleObject lib, int index) {
  int32_t made = JS::GetReservedSlot(lib, kMadeSlot).toInt32();
  if (made & (1 << index)) return true;
  // The bit is set before the definition, so if defining the function looks the name up and enters
  // LibResolve again, that call finds the helper made and stops.
  JS::SetReservedSlot(lib, kMadeSlot, JS::Int32Value(made | (1 << index)));
  const JSFunctionSpec& fs = kLibFunctions[index];
  return JS_DefineFunction(cx, lib, fs.name.string(), fs.call.op, fs.nargs, fs.flags);
}

bool LibResolve(JSContext* cx, JS::HandleObject lib, JS::HandleId id, bool* resolved) {
  *resolved = false;
  // Integer and symbol keys match no helper, and toLinearString below needs a string id.
  if (!id.isAtom()) return true;
  for (int i = 0; kLibFunctions[i].name.string(); ++i) {
    if (!JS_LinearStringEqualsAscii(id.toLinearString(), kLibFunctions[i].name.string())) continue;
    // The engine asks only when lib has no such property of its own, so a set bit means the script
    // deleted the helper. Leaving resolved false keeps it absent.
    bool made = JS::GetReservedSlot(lib, kMadeSlot).toInt32() & (1 << i);
    if (made) return true;
    *resolved = true;
    return MakeHelper(cx, lib, i);
  }
  return true;
}

// A false answer lets the engine skip LibResolve, so this may say yes too often but must not say
// no to a helper's name.
bool LibMayResolve(const JSAtomState&, jsid id, JSObject*) { return id.isAtom(); }

// Defines whatever is still unmade before the engine lists the properties; MakeHelper passes over
// set bits, so deleted helpers stay out of the list.
bool LibEnumerate(JSContext* cx, JS::HandleObject lib) {
  for (int i = 0; kLibFunctions[i].name.string(); ++i) {
    if (!MakeHelper(cx, lib, i)) return false;
  }
  return true;
}

const JSClassOps kLibClassOps = {nullptr, nullptr, LibEnumerate, nullptr, LibResolve, LibMayResolve,
                                 nullptr, nullptr, nullptr,      nullptr};
const JSClass kLibClass = {"Object", JSCLASS_HAS_RESERVED_SLOTS(1), &kLibClassOps};

}  // namespace

std::string libUuid() { return utils::NewUuid(); }

std::string libNowISO(SystemTime now) {
  // floor rounds towards the past, also before 1970, which keeps ms - secs within 0 to 999: one
  // millisecond before the epoch gives second -1 and remainder 999, printed as
  // 1969-12-31T23:59:59.999Z.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>((ms - secs).count()));
  return text;
}

int64_t libNowMs(SystemTime now) {
  return std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

int64_t libNowSec(SystemTime now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::string libSha256(std::string_view text) { return utils::Sha256Hex(text); }

std::string base64Encode(std::string_view bytes) { return utils::Base64Encode(bytes); }
std::string base64EncodeUrl(std::string_view bytes) { return utils::Base64UrlEncode(bytes); }
// A failed decode and a valid empty text both come back empty, so callers can't tell them apart.
std::string base64Decode(std::string_view text) { return utils::Base64Decode(text).value_or(""); }
std::string base64DecodeUrl(std::string_view text) {
  return utils::Base64UrlDecode(text).value_or("");
}

Result<void> AddLibToVm(Vm& vm) {
  Vm::State& st = vm.state();
  JSContext* cx = st.cx;
  // The object must be created in the realm of the global that will hold it.
  JSAutoRealm realm(cx, st.global);
  JS::RootedObject lib(cx, JS_NewObject(cx, &kLibClass));
  // A fresh slot holds undefined, while the hooks read it with toInt32, so it needs its zero
  // before lib is put on the global and can be looked up.
  if (lib) JS::SetReservedSlot(lib, kMadeSlot, JS::Int32Value(0));
  internal::NoteHostDefined(st, "lib");
  if (!lib || !JS_DefineProperty(cx, st.global, "lib", lib, JSPROP_ENUMERATE)) {
    return Fail(internal::TakeError(cx));
  }
  return {};
}

}  // namespace quelta::jsvm
