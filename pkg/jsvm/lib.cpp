// The `lib` helper functions and their binding to scripts.

#include "pkg/jsvm/lib.h"

#include <js/Conversions.h>
#include <js/PropertySpec.h>
#include <openssl/sha.h>
#include <uuid/uuid.h>

#include <array>
#include <ctime>

#include "pkg/jsvm/internal.h"

namespace quelta::jsvm {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Decode(std::string_view text, std::string_view alphabet) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return "";
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last two places of the last quantum.
        if (!last || j < 2) return "";
        ++pad;
        n <<= 6;
        continue;
      }
      if (pad > 0) return "";  // a character after padding
      auto pos = alphabet.find(c);
      if (pos == std::string_view::npos) return "";
      n = (n << 6) | static_cast<uint32_t>(pos);
    }
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// The i-th argument as text: missing, undefined and null give the empty text,
// anything else the language's conversion to text.
bool ArgText(JSContext* cx, const JS::CallArgs& args, unsigned i, std::string& out) {
  out.clear();
  if (i >= args.length() || args[i].isNullOrUndefined()) return true;
  JS::RootedString str(cx, JS::ToString(cx, args[i]));
  return str && internal::StringToUtf8(cx, str, out);
}

bool ReturnText(JSContext* cx, const JS::CallArgs& args, std::string_view text) {
  JSString* str = internal::NewString(cx, text);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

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

}  // namespace

std::string libUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string libNowISO(SystemTime now) {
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

std::string libSha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string base64Encode(std::string_view bytes) { return Encode(bytes, kStandardAlphabet); }
std::string base64EncodeUrl(std::string_view bytes) { return Encode(bytes, kUrlAlphabet); }
std::string base64Decode(std::string_view text) { return Decode(text, kStandardAlphabet); }
std::string base64DecodeUrl(std::string_view text) { return Decode(text, kUrlAlphabet); }

Result<void> AddLibToVm(Vm& vm) {
  Vm::State& st = vm.state();
  JSContext* cx = st.cx;
  JSAutoRealm realm(cx, st.global);
  JS::RootedObject lib(cx, JS_NewPlainObject(cx));
  if (!lib || !JS_DefineFunctions(cx, lib, kLibFunctions) ||
      !JS_DefineProperty(cx, st.global, "lib", lib, JSPROP_ENUMERATE)) {
    return Fail(internal::TakeError(cx));
  }
  return {};
}

}  // namespace quelta::jsvm
