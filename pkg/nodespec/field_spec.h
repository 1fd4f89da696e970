#pragma once
// A configuration field of a node type, as the editor shows it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/json.h"
#include "pkg/utils/json_record.h"

namespace quelta::nodespec {

// Text vocabularies of fields.
using TFieldValueType = std::string;
using TFieldStructure = std::string;
using TFieldUiType = std::string;

inline constexpr std::string_view kValueTypeString = "string";
inline constexpr std::string_view kValueTypeOptions = "options";
inline constexpr std::string_view kValueTypeBool = "bool";
inline constexpr std::string_view kValueTypeInt = "int";
inline constexpr std::string_view kValueTypeObject = "object";

inline constexpr std::string_view kStructureScalar = "scalar";
inline constexpr std::string_view kStructureArray = "array";
inline constexpr std::string_view kStructureMap = "map";

inline constexpr std::string_view kUiDefault = "default";
inline constexpr std::string_view kUiJson = "json";
inline constexpr std::string_view kUiJavascript = "javascript";
inline constexpr std::string_view kUiTextarea = "textarea";
inline constexpr std::string_view kUiMarkdown = "markdown";
inline constexpr std::string_view kUiSubflow = "subflow";

// One choice of an options field.
struct TFieldOption {
  std::string Name;
  std::string Value;
  std::string Description;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("name", &TFieldOption::Name), utils::Field("value", &TFieldOption::Value),
                      utils::Field("description", &TFieldOption::Description, utils::kOmitEmpty)};
  }

  bool operator==(const TFieldOption&) const = default;
};

struct TField;
using TFieldMap = std::map<std::string, TField>;

// One configuration field. The setters work on a copy and return it, so calls
// chain: NewStringField("path").SetName("Path").SetOrder(1).EnableExpressions().
// The child map is shared by a field and its copies (a child added to one copy
// is seen by all). Built at start, then only read.
struct TField {
  std::string Key;
  std::string Name;
  TFieldValueType ValueType;
  TFieldStructure Structure;
  TFieldUiType UiType;
  std::vector<TFieldOption> Options;
  std::string MapItemName;
  std::string MapKeyName;
  std::string MapValueName;
  std::string Description;
  bool IsRequired = false;
  // Null when unset.
  Json DefaultValue;
  // Null when unset.
  Json Example;
  int64_t Order = 0;
  bool SupportsExpression = false;
  // Made by the builders (null reads as no children).
  std::shared_ptr<TFieldMap> Fields;

  TField SetValueType(TFieldValueType valueType, TFieldStructure structure) const;
  TField SetName(std::string name) const;
  TField SetDescription(std::string description) const;
  TField SetRequired(bool required) const;
  TField SetDefault(Json value) const;
  TField SetExample(std::string example) const;
  TField SetOrder(int64_t order) const;
  TField SetUiType(TFieldUiType uiType) const;
  TField SetMapDescriptors(std::string itemName, std::string keyName, std::string valueName) const;
  TField EnableExpressions() const;
  // Puts the child into the shared child map under its key.
  TField AddChildField(const TField& child) const;
  // Appends an option. On a field whose value type is not "options" the program
  // stops with "field options can only be added to fields of type
  // FieldValueTypeOptions" (a fault of the node type, seen at start).
  TField AddOption(std::string name, std::string value, std::string description) const;

  static constexpr auto JsonFields() {
    return std::tuple{utils::Field("key", &TField::Key),
                      utils::Field("name", &TField::Name),
                      utils::Field("value_type", &TField::ValueType),
                      utils::Field("structure", &TField::Structure),
                      utils::Field("ui_type", &TField::UiType),
                      utils::Field("options", &TField::Options, utils::kOmitEmpty),
                      utils::Field("map_item_name", &TField::MapItemName, utils::kOmitEmpty),
                      utils::Field("map_key_name", &TField::MapKeyName, utils::kOmitEmpty),
                      utils::Field("map_value_name", &TField::MapValueName, utils::kOmitEmpty),
                      utils::Field("description", &TField::Description),
                      utils::Field("required", &TField::IsRequired),
                      utils::Field("default", &TField::DefaultValue),
                      utils::Field("example", &TField::Example),
                      utils::Field("order", &TField::Order),
                      utils::Field("supports_expression", &TField::SupportsExpression),
                      utils::Field("fields", &TField::Fields, utils::kOmitEmpty)};
  }
};

}  // namespace quelta::nodespec

namespace quelta::utils {

// The shared child map of a field: written as an object, omitted when empty.
template <>
struct JsonCodec<std::shared_ptr<nodespec::TFieldMap>> {
  using Map = JsonCodec<nodespec::TFieldMap>;
  static constexpr std::string_view kName = "object";
  static Result<void> Append(std::string& out, const std::shared_ptr<nodespec::TFieldMap>& v) {
    if (!v) {
      out += "null";
      return {};
    }
    return Map::Append(out, *v);
  }
  static bool IsEmpty(const std::shared_ptr<nodespec::TFieldMap>& v) { return !v || v->empty(); }
  static bool Decode(const Json& j, std::shared_ptr<nodespec::TFieldMap>& v, JsonDecodeContext& ctx) {
    auto fresh = std::make_shared<nodespec::TFieldMap>();
    if (!Map::Decode(j, *fresh, ctx)) return false;
    v = std::move(fresh);
    return true;
  }
};

}  // namespace quelta::utils

namespace quelta::nodespec {

TField NewStringField(std::string key);
TField NewBoolField(std::string key);
TField NewIntField(std::string key);
TField NewOptionsField(std::string key);
TField NewJSONField(std::string key);
TField NewJavascriptField(std::string key);
TField NewMapField(std::string key, std::string itemName, std::string keyName, std::string valueName);

}  // namespace quelta::nodespec
