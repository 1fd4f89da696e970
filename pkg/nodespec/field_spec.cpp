#include "pkg/nodespec/field_spec.h"

#include <cstdio>
#include <cstdlib>

namespace quelta::nodespec {
namespace {

TField newBaseField(std::string key) {
  TField f;
  f.Key = std::move(key);
  f.UiType = kUiDefault;
  f.Fields = std::make_shared<TFieldMap>();
  return f;
}

TField typed(std::string key, std::string_view valueType, std::string_view uiType) {
  TField f = newBaseField(std::move(key));
  f.ValueType = valueType;
  f.Structure = kStructureScalar;
  f.UiType = uiType;
  return f;
}

}  // namespace

TField TField::SetValueType(TFieldValueType valueType, TFieldStructure structure) const {
  TField copy = *this;
  copy.ValueType = std::move(valueType);
  copy.Structure = std::move(structure);
  return copy;
}

TField TField::SetName(std::string name) const {
  TField copy = *this;
  copy.Name = std::move(name);
  return copy;
}

TField TField::SetDescription(std::string description) const {
  TField copy = *this;
  copy.Description = std::move(description);
  return copy;
}

TField TField::SetRequired(bool required) const {
  TField copy = *this;
  copy.IsRequired = required;
  return copy;
}

TField TField::SetDefault(Json value) const {
  TField copy = *this;
  copy.DefaultValue = std::move(value);
  return copy;
}

TField TField::SetExample(std::string example) const {
  TField copy = *this;
  copy.Example = std::move(example);
  return copy;
}

TField TField::SetOrder(int64_t order) const {
  TField copy = *this;
  copy.Order = order;
  return copy;
}

TField TField::SetUiType(TFieldUiType uiType) const {
  TField copy = *this;
  copy.UiType = std::move(uiType);
  return copy;
}

TField TField::SetMapDescriptors(std::string itemName, std::string keyName, std::string valueName) const {
  TField copy = *this;
  copy.MapItemName = std::move(itemName);
  copy.MapKeyName = std::move(keyName);
  copy.MapValueName = std::move(valueName);
  return copy;
}

TField TField::EnableExpressions() const {
  TField copy = *this;
  copy.SupportsExpression = true;
  return copy;
}

TField TField::AddChildField(const TField& child) const {
  TField copy = *this;
  if (!copy.Fields) copy.Fields = std::make_shared<TFieldMap>();
  copy.Fields->insert_or_assign(child.Key, child);
  return copy;
}

TField TField::AddOption(std::string name, std::string value, std::string description) const {
  if (ValueType != kValueTypeOptions) {
    // A fault of the node type's spec, which is built at start.
    std::fprintf(stderr, "fatal: field options can only be added to fields of type FieldValueTypeOptions\n");
    std::abort();
  }
  TField copy = *this;
  copy.Options.push_back(TFieldOption{std::move(name), std::move(value), std::move(description)});
  return copy;
}

TField NewStringField(std::string key) { return typed(std::move(key), kValueTypeString, kUiDefault); }
TField NewBoolField(std::string key) { return typed(std::move(key), kValueTypeBool, kUiDefault); }
TField NewIntField(std::string key) { return typed(std::move(key), kValueTypeInt, kUiDefault); }
TField NewOptionsField(std::string key) { return typed(std::move(key), kValueTypeOptions, kUiDefault); }
TField NewJSONField(std::string key) { return typed(std::move(key), kValueTypeString, kUiJson); }
TField NewJavascriptField(std::string key) { return typed(std::move(key), kValueTypeString, kUiJavascript); }

TField NewMapField(std::string key, std::string itemName, std::string keyName, std::string valueName) {
  TField f = newBaseField(std::move(key));
  f.ValueType = kValueTypeObject;
  f.Structure = kStructureMap;
  f.MapItemName = std::move(itemName);
  f.MapKeyName = std::move(keyName);
  f.MapValueName = std::move(valueName);
  return f;
}

}  // namespace quelta::nodespec
