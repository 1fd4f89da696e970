// Envelopes: constructors, views, text forms and the JSON form.

#include "pkg/data/data.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "pkg/data/constructors.h"
#include "pkg/data/util.h"

namespace quelta::data {
namespace {

// Searching backwards from position 0 can match only at the start, so this is a prefix test that
// doesn't scan the rest of the text.
bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

TEST(FromJsonBytes, DecodesAndMeasuresTheRawText) {
  struct Case {
    std::string raw;
    std::string_view type;
    int64_t size;
  };
  const Case cases[] = {
      {"[1,2]", kTypeArray, 5}, {"  {}  ", kTypeObject, 6}, {"null", kTypeNull, 4},
      {"\"x\"", kTypeString, 3}, {"true", kTypeBoolean, 4}, {"-2.5e3", kTypeNumber, 6},
  };
  for (const Case& c : cases) {
    auto env = FromJsonBytes(kOriginFlow, c.raw);
    ASSERT_TRUE(env) << c.raw;
    EXPECT_EQ(env->Type, c.type) << c.raw;
    // The size counts the bytes as given: the blanks around {} make it 6, and the quotes of "x"
    // make it 3.
    EXPECT_EQ(env->ByteSize, c.size) << c.raw;
    EXPECT_EQ(env->GetRaw(), c.raw);
    EXPECT_EQ(env->Origin, "flow");
    // 32 hexadecimal digits and 4 hyphens. Index 14 follows the groups of 8 and 4 digits and their
    // two hyphens, which is where a UUID carries its version.
    EXPECT_EQ(env->Id.size(), 36u);
    EXPECT_EQ(env->Id[14], '4');  // version 4
    EXPECT_TRUE(env->IsPlaintext() && env->IsJson());
  }
  auto list = FromJsonBytes(kOriginFlow, std::string("[1,2]"));
  // The 2 has no decimal point and still is read as a double.
  EXPECT_TRUE(list->GetData()[1].is_number_float());
  EXPECT_TRUE(list->IsJsonArray());
  EXPECT_TRUE(FromJsonBytes(kOriginFlow, std::string("null"))->GetData().is_null());
  // Equal input gives a different id at each call.
  EXPECT_NE(list->Id, FromJsonBytes(kOriginFlow, std::string("[1,2]"))->Id);

  auto bad = FromJsonBytes(kOriginFlow, std::string("{"));
  ASSERT_FALSE(bad);
  // Only the prefix is compared, since the rest is the JSON reader's own wording.
  EXPECT_TRUE(StartsWith(bad.error().message, "failed to process JSON input data: ")) << bad.error().message;
}

TEST(FromJsonBytes, KeepsTheGivenBytesWithoutCopying) {
  auto raw = std::make_shared<const std::string>(R"({"a":1})");
  auto env = FromJsonBytes(kOriginNode, raw);
  ASSERT_TRUE(env);
  // Compares addresses, not contents: a copy would hold equal text and pass a plain comparison.
  EXPECT_EQ(env->GetRaw().data(), raw->data());
}

TEST(FromJsonInterface, GoesThroughJsonText) {
  auto env = FromJsonInterface(kOriginNode, Json::object({{"n", 3}, {"s", "<&>"}}));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, kTypeObject);
  EXPECT_TRUE(env->GetData()["n"].is_number_float());  // the integer came back as a double
  // The data's double 3 is written without a fraction, and the writer escapes the three HTML
  // characters to six bytes each. The text is thus 32 bytes long, against 17 unescaped.
  EXPECT_EQ(env->GetRaw(), R"({"n":3,"s":"\u003c\u0026\u003e"})");
  EXPECT_EQ(env->ByteSize, static_cast<int64_t>(env->GetRaw().size()));

  // What reading back changes otherwise (a replaced byte, rounding of a large
  // integer) comes from the text itself, which keeps the value's digits.
  const Json odd = Json::object({{"s", "a\xff"}, {"big", int64_t{9007199254740993}}, {"n", 2}});
  // Neither the byte 0xff, which is not valid UTF-8, nor 2^53 + 1, which no double can hold,
  // survives reading back. This value therefore needs the road that writes the text and parses it
  // again.
  auto read = FromJsonInterface(kOriginNode, odd);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetRaw(), utils::WriteJson(odd).value());
  EXPECT_EQ(read->GetData(), utils::ReadJson(read->GetRaw()).value());
  EXPECT_EQ(read->ByteSize, static_cast<int64_t>(read->GetRaw().size()));

  // JSON has no infinity; placing it inside an array shows that nested values are checked too.
  auto inf = FromJsonInterface(kOriginNode, Json::array({std::numeric_limits<double>::infinity()}));
  ASSERT_FALSE(inf);
  EXPECT_TRUE(StartsWith(inf.error().message, "input value does not serialize to JSON: ")) << inf.error().message;

  EXPECT_EQ(FromJsonInterfaceMustParse(kOriginFlow, Json::object()).GetRaw(), "{}");
  // The death test runs the call in a child process and matches what it prints to stderr before
  // aborting.
  EXPECT_DEATH(FromJsonInterfaceMustParse(kOriginFlow, std::numeric_limits<double>::quiet_NaN()),
               "input value does not serialize to JSON: ");
}

TEST(FromEnvelopeData, IsFromJsonInterfaceOfTheDataSharingWhatItCan) {
  // The spacing and key order matter: these are 28 bytes, while the writer gives
  // {"list":[1,"x"],"n":3} with 22, so a reused size or raw text would show.
  auto source = FromJsonBytes(kOriginFlow, R"( {"n": 3, "list": [1, "x"]} )");
  ASSERT_TRUE(source);
  // The copying road serves as the yardstick: the forwarded envelope must agree with it in text,
  // size, type and value.
  auto want = FromJsonInterface(kOriginNode, source->GetData());
  auto got = FromEnvelopeData(kOriginNode, *source);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->Origin, kOriginNode);
  EXPECT_NE(got->Id, source->Id);
  EXPECT_EQ(got->GetRaw(), want->GetRaw());  // the writer's text, not the source's bytes
  EXPECT_EQ(got->ByteSize, want->ByteSize);
  EXPECT_EQ(got->Type, want->Type);
  EXPECT_EQ(got->GetData(), want->GetData());
  EXPECT_EQ(got->Data, source->Data);  // decoded data is shared, not copied

  // Data that is not what the text road gives (an integer set by hand) is copied through it.
  Envelope odd = *source;
  // The integer 3 is put in directly, without a constructor that would turn it into a double.
  odd.Data = std::make_shared<const Json>(Json::object({{"n", 3}}));
  auto copied = FromEnvelopeData(kOriginNode, odd);
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->Data, odd.Data);
  EXPECT_TRUE(copied->GetData()["n"].is_number_float());

  Envelope empty;
  // A default envelope has the type "any" and no data; "null" shows that the type is derived from
  // the value and not taken over from the source.
  EXPECT_EQ(FromEnvelopeDataMustParse(kOriginNode, empty).Type, kTypeNull);
}

TEST(FromMeasuredValue, WritesTheRawTextOnlyWhenItIsRead) {
  // Parsed rather than built by hand, because FromMeasuredValue neither converts nor checks:
  // numbers must already be doubles.
  Json value = utils::ReadJson(R"({"b":[1,"<"],"a":null})").value();
  const std::string text = utils::WriteJson(value).value();
  Envelope env = FromMeasuredValue(kOriginNode, Json(value), static_cast<int64_t>(text.size()));
  EXPECT_EQ(env.Type, kTypeObject);
  EXPECT_TRUE(env.ByteSizeOfData);
  EXPECT_EQ(env.GetData(), value);
  // Copies read the one text, written once, from any thread.
  std::vector<Envelope> copies(8, env);
  // Sized beforehand so that each thread writes a slot of its own and no lock is needed. The views
  // stay valid because env and its copies hold the shared text.
  std::vector<std::string_view> seen(copies.size());
  std::vector<std::thread> readers;
  // The index is captured by value, as the loop goes on changing it while the threads run.
  for (size_t i = 0; i < copies.size(); ++i) readers.emplace_back([&, i] { seen[i] = copies[i].GetRaw(); });
  for (auto& t : readers) t.join();
  for (std::string_view raw : seen) {
    EXPECT_EQ(raw, text);
    // Equal addresses prove that one text serves all copies, rather than eight equal ones.
    EXPECT_EQ(raw.data(), env.GetRaw().data());
  }
  EXPECT_EQ(env.GetValueString().value(), text);
}

TEST(TakeData, MovesTheValueOutOnlyWhenNothingElseHoldsIt) {
  Envelope alone = FromJsonInterfaceMustParse(kOriginNode, Json::object({{"a", 1}}));
  const Json* held = alone.Data.get();
  // The address of the object's member map, which lives on the heap: moving a Json hands this map
  // over, while copying makes a new one.
  const void* members = &held->get_ref<const Json::object_t&>();
  Json taken = TakeData(alone);
  EXPECT_EQ(&taken.get_ref<const Json::object_t&>(), members);  // moved, not copied
  EXPECT_FALSE(alone.Data);
  EXPECT_EQ(alone.GetRaw(), "");

  // Shared with another envelope (a copy, a forwarded envelope, a trace entry):
  // the holder's value stays as it was.
  Envelope first = FromJsonInterfaceMustParse(kOriginNode, Json::object({{"a", 1}}));
  // Forwarding shares the data, so two envelopes hold it now and TakeData has to copy.
  Envelope forwarded = FromEnvelopeDataMustParse(kOriginNode, first);
  Json changed = TakeData(forwarded);
  changed["b"] = 2.0;
  EXPECT_EQ(first.GetData(), Json::object({{"a", 1.0}}));
  EXPECT_EQ(first.GetRaw(), R"({"a":1})");
  EXPECT_EQ(changed, Json::object({{"a", 1.0}, {"b", 2.0}}));

  Envelope empty;
  // Covers the null pointer, whose use count is 0 rather than 1.
  EXPECT_TRUE(TakeData(empty).is_null());
}

TEST(GetJsonType, NamesDecodedKindsOnly) {
  EXPECT_EQ(GetJsonType(Json(1.5)).value(), "number");
  EXPECT_EQ(GetJsonType(Json::array()).value(), "array");
  // The number kind is kept for doubles, as decoding yields them; an integer is refused, so data
  // that skipped the constructors' conversion is noticed.
  auto integer = GetJsonType(Json(3));
  ASSERT_FALSE(integer);
  EXPECT_EQ(integer.error().message, "failed to derive JSON value type");
  EXPECT_FALSE(GetJsonType(Json::binary({1, 2})));
}

TEST(EnvelopeViews, TextFormsAndStoreView) {
  Envelope env = FromJsonInterfaceMustParse(kOriginFlow, Json::object({{"k", "0123456789"}}));
  // A fixed id makes the log form predictable; its first eight characters appear there.
  env.Id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // Set by hand: the views print this field as it stands and do not measure the text.
  env.ByteSize = 17;
  EXPECT_EQ(env.String(), "DE(1b4e28ba:plaintext:json:object|17b)");
  Envelope shortId = env;
  shortId.Id = "abc";
  EXPECT_EQ(shortId.String(), "DE(?:plaintext:json:object|17b)");

  Json view = env.GetStoreValue();
  // Guards the set of keys that scripts see; a key added to GetStoreValue has to be counted here.
  EXPECT_EQ(view.size(), 11u);
  EXPECT_EQ(view["id"], env.Id);
  EXPECT_EQ(view["origin"], "flow");
  EXPECT_EQ(view["data_kind"], "plaintext");
  EXPECT_EQ(view["data_format"], "json");
  EXPECT_EQ(view["data_type"], "object");
  // The size stays an integer in this view, unlike numbers in envelope data, because the view does
  // not pass through JSON text.
  EXPECT_TRUE(view["data_size_bytes"].is_number_integer());
  EXPECT_EQ(view["data_size_bytes"], 17);
  EXPECT_TRUE(view["ts_created"].is_string());
  // The routing keys are present even when empty, whereas the JSON form leaves empty node ids and
  // keys out.
  for (const char* key : {"from_node_id", "from_node_key", "to_node_id", "to_node_key"}) EXPECT_EQ(view[key], "");

  EXPECT_EQ(env.GetValueString().value(), R"({"k":"0123456789"})");
  env.Format = kFormatNone;
  EXPECT_TRUE(env.GetValueString());
  // The raw text is still there, but a format other than "json" or "none" is refused, and the
  // error carries the log form with the changed format.
  env.Format = "xml";
  auto err = env.GetValueString();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "cannot get value as string for DE(1b4e28ba:plaintext:xml:object|17b)");
}

TEST(EnvelopeViews, CopiesShareTheValue) {
  Envelope a = FromJsonInterfaceMustParse(kOriginNode, Json::array({1, 2}));
  Envelope b = a;
  // The metadata belongs to each copy, so this change must not reach a, although both point to the
  // same value.
  b.Meta.DstNodeId = "n";
  EXPECT_EQ(a.Data.get(), b.Data.get());
  EXPECT_EQ(a.Meta.DstNodeId, "");
  EXPECT_TRUE(Envelope().GetData().is_null());
  EXPECT_EQ(Envelope().GetRaw(), "");
}

TEST(EnvelopeJson, WritesMetadataInOrderAndLeavesOutEmptyRouting) {
  // The keys are given as b, a and come out sorted as a, b. Both spellings have 22 bytes, the
  // byte_size expected below.
  auto env = FromJsonBytes(kOriginFlow, std::string(R"({"b":[1,2.5],"a":null})"));
  ASSERT_TRUE(env);
  env->Id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  env->Meta.TsCreated = utils::ParseTime("2024-03-01T10:15:30.5Z").value();
  std::string json = ToJson(*env).value();
  // Times are written in the local zone; compare the rest around it.
  const std::string ts = utils::FormatTime(env->Meta.TsCreated);
  // The node ids and keys, dst_internal and the web flags are missing because they are empty or
  // false and marked kOmitEmpty. The flow id, the other flags and the numbers are written even so.
  EXPECT_EQ(json, R"({"id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","origin":"flow","kind":"plaintext","format":"json",)"
                  R"("type":"object","byte_size":22,"data":{"a":null,"b":[1,2.5]},"meta":{"ts_created":")" +
                      ts +
                      R"(","flow_id":"","is_sub_flow":false,"is_default_input":false,"exec_time_sec":0,)"
                      R"("stack_order":0,"stack_pos":0}})");

  env->Meta.DstNodeId = "n2";
  env->Meta.DestNodeKey = "in";
  env->Meta.DstInternal = true;
  env->Meta.SrcNodeId = "n1";
  env->Meta.SrcNodeKey = "out";
  env->Meta.WebInput = env->Meta.WebOutput = true;
  env->Meta.ExecTimeSec = 0.25;
  // StackPosition is left at 0 to show that a zero is still written beside fields that are set.
  env->Meta.StackOrder = 2;
  json = ToJson(*env).value();
  // Searches for the tail only; the two closing braces end the metadata and the envelope, so no
  // field may follow web_out.
  EXPECT_NE(json.find(R"("meta":{"ts_created":")" + ts +
                      R"(","dst_node_id":"n2","dst_node_key":"in","dst_internal":true,"src_node_id":"n1",)"
                      R"("src_node_key":"out","flow_id":"","is_sub_flow":false,"is_default_input":false,)"
                      R"("exec_time_sec":0.25,"stack_order":2,"stack_pos":0,"web_in":true,"web_out":true}})"),
            std::string::npos)
      << json;

  // Read back: every field of the JSON form, no raw text.
  auto back = EnvelopeFromJson(json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Id, env->Id);
  EXPECT_EQ(back->ByteSize, 22);
  EXPECT_EQ(back->Meta, env->Meta);
  EXPECT_EQ(back->GetData(), env->GetData());
  EXPECT_EQ(back->GetRaw(), "");
  // Writing the decoded envelope gives the same text again, so the JSON form loses none of its own
  // fields.
  EXPECT_EQ(ToJson(*back).value(), json);

  // One value of the wrong kind fails the whole decoding instead of leaving that field at its
  // default.
  EXPECT_FALSE(EnvelopeFromJson(R"({"byte_size":"x"})"));
  EXPECT_EQ(ToJsonValue(*env).value()["meta"]["src_node_key"], "out");
}

}  // namespace
}  // namespace quelta::data
