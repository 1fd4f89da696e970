/*
 * Builds the configuration fields of node types. The New functions start from a common base field
 * and set its value type, structure and editor kind; the setters then refine it by returning
 * changed copies. A copy takes over the pointer to the child map and not the map itself, so child
 * fields are the one part that copies have in common.
 */
#include "pkg/nodespec/field_spec.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/nodespec/copy_with.h"

namespace quelta::nodespec {
namespace {

// Gives each new field a child map of its own, so that only copies of the same field share
// children.
TField newBaseField(std::string key) {
  TField f;
  f.Key = std::move(key);
  f.UiType = kUiDefault;
  f.Fields = std::make_shared<TFieldMap>();
  return f;
}

// Common to the scalar builders; it overwrites the default editor kind set by the base.
TField typed(std::string key, std::string_view valueType, std::string_view uiType) {
  TField f = newBaseField(std::move(key));
  f.ValueType = valueType;
  f.Structure = kStructureScalar;
  f.UiType = uiType;
  return f;
}

}  // namespace

// Changes only these two members. The editor kind and any options already added stay as they were.
TField TField::SetValueType(TFieldValueType valueType, TFieldStructure structure) const {
  TField copy = *this;
  copy.ValueType = std::move(valueType);
  copy.Structure = std::move(structure);
  return copy;
}

TField TField::SetName(std::string name) const { return CopyWith(*this, &TField::Name, std::move(name)); }

TField TField::SetDescription(std::string description) const {
  return CopyWith(*this, &TField::Description, std::move(description));
}

TField TField::SetRequired(bool required) const { return CopyWith(*this, &TField::IsRequired, required); }
TField TField::SetDefault(Json value) const { return CopyWith(*this, &TField::DefaultValue, std::move(value)); }
// The text is stored as a JSON string, so an example of "5" stays text and does not become a
// number.
TField TField::SetExample(std::string example) const { return CopyWith(*this, &TField::Example, std::move(example)); }
TField TField::SetOrder(int64_t order) const { return CopyWith(*this, &TField::Order, order); }
TField TField::SetUiType(TFieldUiType uiType) const { return CopyWith(*this, &TField::UiType, std::move(uiType)); }

TField TField::SetMapDescriptors(std::string itemName, std::string keyName, std::string valueName) const {
  TField copy = *this;
  copy.MapItemName = std::move(itemName);
  copy.MapKeyName = std::move(keyName);
  copy.MapValueName = std::move(valueName);
  return copy;
}

TField TField::EnableExpressions() const { return CopyWith(*this, &TField::SupportsExpression, true); }

TField TField::AddChildField(const TField& child) const {
  TField copy = *this;
  // A map made here belongs to the copy alone, so the field this was called on still has no
  // children.
  if (!copy.Fields) copy.Fields = std::make_shared<TFieldMap>();
  // Writes through the shared pointer, so the original field gains the child as well. A second
  // child with the same key replaces the first.
  copy.Fields->insert_or_assign(child.Key, child);
  return copy;
}

TField TField::AddOption(std::string name, std::string value, std::string description) const {
  if (ValueType != kValueTypeOptions) {
    // A fault of the node type's spec, which is built at start.
    std::fprintf(stderr, "fatal: field options can only be added to fields of type FieldValueTypeOptions\n");
    // The setter returns a plain field and has no way to report an error to its caller.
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
// JSON and script fields hold text like a string field; only the editor kind differs.
TField NewJSONField(std::string key) { return typed(std::move(key), kValueTypeString, kUiJson); }
TField NewJavascriptField(std::string key) { return typed(std::move(key), kValueTypeString, kUiJavascript); }

// Does not go through typed, which would make the field a scalar.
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
