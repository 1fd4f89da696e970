/*
 * Builds the error texts of a failed decode. Codecs push a key or index before they decode a part
 * and pop it only on success, so at the moment of failure path_ still leads from the root to the
 * offending value. Each report replaces error_ as a whole.
 */
#include "pkg/utils/json_record.h"

namespace quelta::utils {
namespace {

std::string_view KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace

std::string JsonDecodeContext::Path() const {
  std::string path;
  for (const Segment& s : path_) {
    if (s.is_index) {
      path += '[';
      path += std::to_string(s.index);
      path += ']';
    } else {
      // Only a key after something else takes a period: nodes, 2, position, x gives
      // nodes[2].position.x.
      if (!path.empty()) path += '.';
      path += s.key;
    }
  }
  return path;
}

bool JsonDecodeContext::WrongKind(const Json& got, std::string_view want) {
  error_ = "json: cannot decode ";
  error_ += KindName(got);
  if (got.is_number()) {
    // Name the number too: 1.5 for an integer field says more than "number".
    std::string text;
    // A non-finite number has no JSON text, so the message then names just the kind.
    if (AppendJson(text, got)) {
      error_ += ' ';
      error_ += text;
    }
  }
  const std::string path = Path();
  if (path.empty()) {
    error_ += " into type ";
  } else {
    error_ += " into \"";
    error_ += path;
    error_ += "\" of type ";
  }
  error_ += want;
  return false;
}

bool JsonDecodeContext::BadValue(std::string_view reason) {
  error_ = "json: bad value for \"";
  error_ += Path();
  error_ += "\": ";
  error_ += reason;
  return false;
}

}  // namespace quelta::utils
