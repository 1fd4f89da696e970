#include "pkg/data/util.h"

namespace quelta::data {

Result<TValueType> GetJsonType(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return TValueType(kTypeNull);
    case Json::value_t::boolean:
      return TValueType(kTypeBoolean);
    case Json::value_t::number_float:
      return TValueType(kTypeNumber);
    case Json::value_t::object:
      return TValueType(kTypeObject);
    case Json::value_t::array:
      return TValueType(kTypeArray);
    case Json::value_t::string:
      return TValueType(kTypeString);
    default:  // integers, byte lists: not what JSON decoding gives
      return Fail("failed to derive JSON value type");
  }
}

}  // namespace quelta::data
