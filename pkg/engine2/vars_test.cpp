/*
 * Checks how expressions are found, split and replaced, in configurations and in markdown. Most
 * tests fill one set of stores, parse a configuration, run it through preprocessNodeConfig and
 * compare the resulting JSON, so they see the whole path of writing, looking up, escaping and
 * reading back. The parsing test works on plain strings, and the markdown test goes through
 * replaceTextExpressions, which has no node input and does no escaping.
 */
#include "pkg/engine2/vars.h"

#include <gtest/gtest.h>

#include "pkg/data/constructors.h"
#include "pkg/nodespec/field_spec.h"

namespace quelta::engine2 {
namespace {

struct Stores {
  store::Store meta = store::NewStore("meta");
  store::Store vars = store::NewStore("vars");
  store::Store data = store::NewStore("data");
  // Lookup goes by the position in RunStores, so the scope stays "web" although the store is named
  // "uidata".
  store::Store web = store::NewStore("uidata");
  store::Store brand = store::NewStore("brand");
  utils::SharedMutex lock;

  // The entries differ in how they print: the double 3.0 gives "3.000000", the integer 3 gives
  // "3". The empty node_id still counts as found, so it wins over a default.
  Stores() {
    (void)meta.Set("node_id", "");
    (void)meta.Set("node_errors", 3);  // an integer the engine writes itself
    (void)data.Set("three", 3.0);
    (void)data.Set("half", 0.5);
    (void)data.Set("flag", true);
    (void)data.Set("obj", Json::parse(R"({"b": [1, 2], "a": "x"})"));
    (void)data.Set("tricky", "say \"hi\"\\\n\tend");
    (void)data.Set("body", "${vars:api_key}");  // outside input that looks like an expression
    (void)vars.Set("api_key", "SECRET");
    (void)web.Set("page", "home");
    (void)brand.Set("color", "red");
  }
  // The order must follow the fields of RunStores: all five pointers have one type, so a swap
  // would compile and read the wrong store. The pointers are valid only as long as this object.
  RunStores Live() { return {&meta, &vars, &data, &web, &brand}; }
};

data::Envelope Input(const char* json) { return data::FromJsonBytes(data::kOriginNode, json).value(); }

// Substitutes `config` as a node with input `input` would see it.
Json Substitute(Stores& s, const char* config, const char* input = R"({"name": "Ann", "num": 5})",
                const nodespec::NodeSpec* spec = nullptr) {
  nodespec::TNodeRunContext ctx;
  ctx.Config = nodespec::TNodeConfig(Json::parse(config));
  ctx.InputEnv = Input(input);
  // The empty debug function is allowed because it is tested before each call.
  preprocessNodeConfig(s.Live(), s.lock, ctx, {}, spec);
  return ctx.Config.Values();
}

TEST(Expressions, GetAndParse) {
  // A dot is not a key character and "other" is not a scope, so those two are not matched.
  EXPECT_EQ(GetExpressions("a ${data:x} b ${inmeta:id||-} ${data:a.b} ${other:x} ${vars:k||a:b||c}"),
            (std::vector<std::string>{"${data:x}", "${inmeta:id||-}", "${vars:k||a:b||c}"}));
  EXPECT_TRUE(GetExpressions("${data:x").empty());
  // The split is at the first colon and then the first "||", so later ones stay in the default.
  TExpression e = ParseExpression("${vars:k||a:b||c}");
  EXPECT_TRUE(e.Valid);
  EXPECT_EQ(e.Raw, "${vars:k||a:b||c}");
  EXPECT_EQ(e.Scope, "vars");
  EXPECT_EQ(e.Key, "k");
  EXPECT_EQ(e.Default, "a:b||c");
  e = ParseExpression("${in:name}");
  EXPECT_EQ(e.Scope + "/" + e.Key + "/" + e.Default, "in/name/");
  // Five bytes are refused by length alone, despite the colon; the next text is long enough but
  // has no colon.
  EXPECT_FALSE(ParseExpression("${a:}").Valid);
  EXPECT_FALSE(ParseExpression("${abcdef}").Valid);
}

TEST(Expressions, ValuesInConfiguration) {
  struct Case {
    const char* expression;
    Json expected;
  };
  Stores s;
  // The in scope yields only strings, so the number 5 falls to its default. The size 25 counts the
  // default input as written, with its three spaces.
  for (const Case& c : std::vector<Case>{
           {"${data:three}", "3.000000"},
           {"${data:half}", "0.500000"},
           {"${meta:node_errors}", "3"},
           {"${data:flag}", "true"},
           {"${data:obj}", R"({"a":"x","b":[1,2]})"},
           {"${data:tricky}", "say \"hi\"\\\n\tend"},
           {"${web:page}/${brand:color}", "home/red"},
           {"${vars:missing||fallback}", "fallback"},
           {"${vars:missing}", ""},
           {"${vars:missing||}", ""},
           {"${data:missing||a:b||c}", "a:b||c"},
           {"${data:missing||say \"x\"}", "say \"x\""},
           {"${meta:node_id||unset}", ""},  // the run's store: present and empty
           {"${in:name}", "Ann"},
           {"${in:num||not text}", "not text"},
           {"${inmeta:data_size_bytes}", "25"},
           {"${inmeta:data_type}", "object"},
           {"${inmeta:ts_created||none}", "none"},
           {"${inmeta:nope||none}", "none"},
           {"${data:a.b} ${other:x} ${data:three", "${data:a.b} ${other:x} ${data:three"},
           {"${data:three}${data:three}", "3.0000003.000000"},
       }) {
    // dump() escapes quotes inside a default; as defaults are inserted verbatim, that escaping is
    // what keeps the text readable as JSON.
    Json config = {{"v", c.expression}};
    EXPECT_EQ(Substitute(s, config.dump().c_str()), Json({{"v", c.expected}})) << c.expression;
  }
  // With an array as input every in expression takes its default.
  EXPECT_EQ(Substitute(s, R"({"v": "${in:name||none}"})", R"([{"name": "Ann"}])"), Json({{"v", "none"}}));
}

TEST(Expressions, EveryPlaceOfTheConfiguration) {
  Stores s;
  EXPECT_EQ(Substitute(s, R"({"a": "${vars:api_key}", "b": {"deep": ["x", "${vars:api_key}"]},
                              "${web:page}": 1, "n": 2, "t": true})"),
            Json::parse(R"({"a": "SECRET", "b": {"deep": ["x", "SECRET"]}, "home": 1, "n": 2, "t": true})"));
}

TEST(Expressions, InsertedValuesAreNeverSearchedAgain) {
  Stores s;
  // The data value holds the text of a later expression: it stays that text,
  // and the later expression still gets its own value.
  EXPECT_EQ(Substitute(s, R"({"a": "${data:body}", "b": "${vars:api_key}"})"),
            Json::parse(R"({"a": "${vars:api_key}", "b": "SECRET"})"));
  // The same holds for node input: positions are fixed on the original text before any value goes
  // in.
  EXPECT_EQ(Substitute(s, R"({"a": "${in:name}", "b": "${vars:api_key}"})", R"({"name": "${vars:api_key}"})"),
            Json::parse(R"({"a": "${vars:api_key}", "b": "SECRET"})"));
}

TEST(Expressions, ScriptFieldsAreLeftAsWritten) {
  Stores s;
  // What protects a script is the editor type of its field, not the node type's name.
  nodespec::NodeSpec spec = nodespec::CreateNodeSpec("javascript", "0", "JS code", "");
  spec.AddField(nodespec::NewJavascriptField("code"));
  spec.AddField(nodespec::NewStringField("label"));
  EXPECT_EQ(Substitute(s, R"({"code": "$out = '${in:name}' + '${vars:api_key}'", "label": "${in:name}"})",
                       R"({"name": "Ann"})", &spec),
            Json::parse(R"({"code": "$out = '${in:name}' + '${vars:api_key}'", "label": "Ann"})"));
}

TEST(Expressions, ConfigurationKeptWhenSubstitutionBreaksIt) {
  Stores s;
  // The default runs into the next text; with the value found, the rest of
  // the structure is gone and the text no longer reads as JSON.
  const char* broken = R"({"a": ["${data:three||x"], "b": "}"})";
  // The match ends at the first closing brace, inside the value of "b", which leaves
  // {"a":["3.000000"} with its array unclosed.
  EXPECT_EQ(Substitute(s, broken), Json::parse(broken));
  // Nothing to substitute: the definition's own object.
  nodespec::TNodeRunContext ctx;
  ctx.Config = nodespec::TNodeConfig(Json::parse(R"({"n": 1})"));
  ctx.InputEnv = Input("{}");
  preprocessNodeConfig(s.Live(), s.lock, ctx, {});
  EXPECT_EQ(ctx.Config.Values(), Json::parse(R"({"n": 1})"));
}

TEST(Expressions, DebugLines) {
  Stores s;
  std::vector<std::string> lines;
  nodespec::TNodeRunContext ctx;
  ctx.Config = nodespec::TNodeConfig(Json::parse(R"({"a": "${vars:api_key}", "b": "${data:no||d}"})"));
  ctx.InputEnv = Input("{}");
  preprocessNodeConfig(s.Live(), s.lock, ctx, [&](std::string_view l) { lines.emplace_back(l); });
  // A found value is logged by length only, so "SECRET" shows as 6 chars, while a default is
  // logged in full.
  EXPECT_EQ(lines, (std::vector<std::string>{"replace    : ${vars:api_key}", "  value    : (6 chars)",
                                             "replace    : ${data:no||d}", "  default  : d"}));
}

TEST(Expressions, MarkdownText) {
  Stores s;
  std::string text = "# ${web:page}\n${data:tricky} ${in:x||-} ${inmeta:id||-} ${data:no||a \"b\"} ${data:body}";
  replaceTextExpressions(s.Live(), s.lock, text);
  EXPECT_EQ(text, "# home\nsay \"hi\"\\\n\tend - - a \"b\" ${vars:api_key}");
}

}  // namespace
}  // namespace quelta::engine2
