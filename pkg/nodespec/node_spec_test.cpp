// Building specs, fields and attachment points, and their JSON form.

#include "pkg/nodespec/node_spec.h"

#include <gtest/gtest.h>

namespace quelta::nodespec {
namespace {

TEST(NodeSpec, CreateAndModes) {
  NodeSpec s = CreateNodeSpec("wait", "0", "Wait", "Wait up to 5 seconds");
  EXPECT_EQ(s.Identifier, "wait--0");
  EXPECT_EQ(s.GetIdentifier(), "wait--0");
  EXPECT_FALSE(s.ModeTask || s.ModeGraph || s.ModeWeb || s.Cache);
  // Comparing the whole text fixes the key order and what is left out: a false "cache" and empty
  // "fields" vanish, while false modes and empty "attachments" are written.
  EXPECT_EQ(ToJson(s).value(),
            R"({"type":"wait","version":"0","identifier":"wait--0","name":"Wait","description":"Wait up to 5 seconds",)"
            R"("mode_task":false,"mode_graph":false,"mode_web":false,"attachments":{}})");

  s.IsModeTask();
  s.IsModeGraph();
  EXPECT_TRUE(s.ModeTask && s.ModeGraph);
  EXPECT_FALSE(s.ModeWeb);
  // Only the web mode is still unset here, so the next check shows that IsModeAll reaches it too.
  s.IsModeAll();
  EXPECT_TRUE(s.ModeWeb);
  s.SetCache(true);
  // Once true, "cache" appears at its place in JsonFields, between "mode_web" and "attachments".
  EXPECT_NE(ToJson(s).value().find(R"("mode_web":true,"cache":true,"attachments")"), std::string::npos);
}

TEST(NodeSpec, AddReplacesByKeyAndFilterInternalsDropsHiddenPorts) {
  NodeSpec s = CreateNodeSpec("t", "0", "T", "d");
  s.AddField(NewStringField("path").SetName("first"));
  // Same key as the line before, so the second field must overwrite the first; an insert that kept
  // existing entries would leave "first".
  s.AddField(NewStringField("path").SetName("second"));
  ASSERT_EQ(s.Fields.size(), 1u);
  EXPECT_EQ(s.Fields.at("path").Name, "second");

  s.AddAttachment(NewInputAttachment("in"));
  s.AddAttachment(NewOutputAttachment("out"));
  s.AddAttachment(NewOutputAttachment("error").SetInternal(true));
  // This erases from the spec itself, so a caller that still needs the internal ports filters a
  // copy, as Registry::Catalogue does.
  s.FilterInternals();
  ASSERT_EQ(s.Attachments.size(), 2u);
  EXPECT_TRUE(s.Attachments.contains("in") && s.Attachments.contains("out"));
}

TEST(Attachments, BuildersWorkOnCopies) {
  TAttachmentPoint in = NewInputAttachment("in");
  EXPECT_EQ(in, (TAttachmentPoint{"in", "in", false, "In", "default input", false}));
  EXPECT_EQ(NewOutputAttachment("out"), (TAttachmentPoint{"out", "out", false, "Out", "default output", false}));
  // Each setter returns a changed copy and leaves its object alone, so a call whose result is
  // ignored has no effect. The checks on `in` below prove it for both the name and the multiple
  // flag.
  TAttachmentPoint named = in.SetName("Data", "the data").SetMulti(true);
  EXPECT_EQ(in.Name, "In");
  EXPECT_FALSE(in.Multiple);
  EXPECT_EQ(named.Name, "Data");
  EXPECT_EQ(named.Description, "the data");
  EXPECT_TRUE(named.Multiple);
}

TEST(Fields, BuildersSetTypesAndJsonForm) {
  struct Case {
    TField field;
    std::string_view valueType, structure, ui;
  };
  // JSON and Javascript fields hold plain strings and differ from a text field only in the UI
  // type; the map field is the one entry whose structure is not "scalar".
  const Case cases[] = {
      {NewStringField("k"), "string", "scalar", "default"},  {NewBoolField("k"), "bool", "scalar", "default"},
      {NewIntField("k"), "int", "scalar", "default"},        {NewOptionsField("k"), "options", "scalar", "default"},
      {NewJSONField("k"), "string", "scalar", "json"},       {NewJavascriptField("k"), "string", "scalar", "javascript"},
      {NewMapField("k", "Header", "Name", "Value"), "object", "map", "default"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.field.ValueType, c.valueType);
    EXPECT_EQ(c.field.Structure, c.structure);
    EXPECT_EQ(c.field.UiType, c.ui);
  }
  // Index 6 is the map field, so it must stay the seventh entry of the table.
  EXPECT_EQ(cases[6].field.MapItemName, "Header");

  // A plain field: no children, options or map names; null default and example.
  EXPECT_EQ(utils::EncodeRecord(NewStringField("path")).value(),
            R"({"key":"path","name":"","value_type":"string","structure":"scalar","ui_type":"default",)"
            R"("description":"","required":false,"default":null,"example":null,"order":0,"supports_expression":false})");

  // The calls chain because each one returns the copy that the next one works on. AddOption is
  // allowed because the chain starts from an options field.
  TField full = NewOptionsField("method")
                    .SetName("Method")
                    .SetDescription("HTTP method")
                    .SetRequired(true)
                    .SetDefault("GET")
                    .SetExample("POST")
                    .SetOrder(3)
                    .SetUiType("textarea")
                    .SetMapDescriptors("I", "K", "V")
                    .EnableExpressions()
                    .AddOption("Get", "GET", "")
                    .AddOption("Post", "POST", "send a body")
                    .AddChildField(NewIntField("n"));
  // The "Get" option was given an empty description, so its "description" key is missing, while
  // "Post" keeps its own. The child is written in full under its key, with the same null default
  // and example as a field standing alone.
  EXPECT_EQ(utils::EncodeRecord(full).value(),
            R"({"key":"method","name":"Method","value_type":"options","structure":"scalar","ui_type":"textarea",)"
            R"("options":[{"name":"Get","value":"GET"},{"name":"Post","value":"POST","description":"send a body"}],)"
            R"("map_item_name":"I","map_key_name":"K","map_value_name":"V","description":"HTTP method",)"
            R"("required":true,"default":"GET","example":"POST","order":3,"supports_expression":true,)"
            R"("fields":{"n":{"key":"n","name":"","value_type":"int","structure":"scalar","ui_type":"default",)"
            R"("description":"","required":false,"default":null,"example":null,"order":0,"supports_expression":false}}})");
}

// Copying a field copies the pointer to its children, not the children.
TEST(Fields, SettersCopyButTheChildMapIsShared) {
  TField base = NewStringField("k");
  TField named = base.SetName("Named");
  EXPECT_EQ(base.Name, "");
  TField withChild = named.AddChildField(NewBoolField("c"));
  // `base` was copied before the child was added, yet it sees the child. A field reused as a
  // template for several variants would therefore gather the children of them all.
  EXPECT_TRUE(base.Fields->contains("c"));
  EXPECT_EQ(base.Fields.get(), withChild.Fields.get());
  // One call sets both the value type and the structure; these are plain members, so unlike the
  // child map they change only in the copy.
  TField changed = withChild.SetValueType("int", "array");
  EXPECT_EQ(withChild.ValueType, "string");
  EXPECT_EQ(changed.Structure, "array");
}

TEST(Fields, OptionsOnlyOnOptionsFields) {
  // The misuse ends the process instead of returning an error, so the call runs in a death test,
  // which also matches the message printed.
  EXPECT_DEATH(NewStringField("k").AddOption("a", "b", ""),
               "field options can only be added to fields of type FieldValueTypeOptions");
}

}  // namespace
}  // namespace quelta::nodespec
