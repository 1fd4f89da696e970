/*
 * Checks the conversion between C++ structs and JSON text, driven by the field tuple each struct
 * returns from JsonFields(). Node mixes the kinds of member the rules differ for: plain values, a
 * nested record, untyped Json, optionals, lists and maps. Most encoding checks go through
 * Encoded() and compare whole texts, so field order, omission and escaping are pinned together.
 * Decoding is tried from text and from a Json value, into a fresh record and into one already
 * filled. Failures come back as a result holding a message, and many of those messages are
 * compared word for word.
 */
#include "pkg/utils/json_record.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quelta::utils {
namespace {

struct Position {
  double X = 0;
  double Y = 0;
  static constexpr auto JsonFields() { return std::tuple{Field("x", &Position::X), Field("y", &Position::Y)}; }
};

struct Node {
  std::string Id;
  std::string Name;
  bool Disabled = false;
  std::int64_t Order = 0;
  std::int32_t Level = 0;
  Position Pos;
  Json Config;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::map<std::string, Json>> Meta;
  std::vector<Position> Path;
  std::optional<std::string> Note;
  std::optional<TimePoint> Seen;

  // The order of this tuple is the order of the keys in the encoded text, so moving an entry
  // breaks the expected strings below. "id", "level" and "tags" have no kOmitEmpty and therefore
  // appear even when empty.
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("id", &Node::Id),
        Field("name", &Node::Name, kOmitEmpty),
        Field("disabled", &Node::Disabled, kOmitEmpty),
        Field("order", &Node::Order, kOmitEmpty),
        Field("level", &Node::Level),
        Field("position", &Node::Pos, kOmitEmpty),
        Field("config", &Node::Config, kOmitEmpty),
        Field("tags", &Node::Tags),
        Field("meta", &Node::Meta, kOmitEmpty),
        Field("path", &Node::Path, kOmitEmpty),
        Field("note", &Node::Note, kOmitEmpty),
        Field("seen", &Node::Seen, kOmitEmpty),
    };
  }
};

// Returns "" after a failed encode, so the caller's comparison fails as well instead of throwing.
// The streamed text.error() is evaluated only when the check fails, because gtest skips the
// message on success.
std::string Encoded(const Node& n) {
  auto text = EncodeRecord(n);
  EXPECT_TRUE(text.has_value()) << text.error().message;
  return text.value_or("");
}

TEST(JsonRecord, EncodesInDeclaredOrderAndOmitsEmptyFields) {
  Node empty;
  // Omitted: empty text, false, 0, null Json, absent map, empty list; never the nested
  // record; "tags" is not omittable, so its absent list is null.
  EXPECT_EQ(Encoded(empty), R"({"id":"","level":0,"position":{"x":0,"y":0},"tags":null})");

  Node full;
  full.Id = "n1";
  full.Name = "a<b";
  full.Disabled = true;
  full.Order = -3;
  full.Level = 2;
  full.Pos = {1.5, 1e21};
  // "z" is given first but "a" is written first: Json objects and std::map are both sorted by key.
  // Meta below likewise gives "B" before "k", since upper-case letters have lower byte values.
  full.Config = Json::object({{"z", 1}, {"a", "x"}});
  full.Tags = std::vector<std::string>{};
  full.Meta = std::map<std::string, Json>{{"k", true}, {"B", nullptr}};
  full.Path = {{1, 2}};
  // A present but empty text is still written as "note":"", although the field is marked
  // kOmitEmpty. For this optional text only absence counts as empty.
  full.Note = "";
  full.Seen = ParseTime("2024-01-02T03:04:05.5Z").value();
  std::string text = Encoded(full);
  // The prefix stops at the opening quote of "seen", so the format of the time is not checked
  // here.
  EXPECT_TRUE(text.starts_with(
      R"({"id":"n1","name":"a\u003cb","disabled":true,"order":-3,"level":2,"position":{"x":1.5,"y":1e+21},)"
      R"("config":{"a":"x","z":1},"tags":[],"meta":{"B":null,"k":true},"path":[{"x":1,"y":2}],"note":"","seen":")"))
      << text;
}

TEST(JsonRecord, EmptyPresentListsAndMapsAreOmittedToo) {
  Node n;
  n.Tags = std::vector<std::string>{};
  // The present empty map disappears just as an absent one would, so the text cannot tell the two
  // apart. "tags" can, because it is written as [] or null.
  n.Meta = std::map<std::string, Json>{};
  EXPECT_EQ(Encoded(n), R"({"id":"","level":0,"position":{"x":0,"y":0},"tags":[]})");
}

TEST(JsonRecord, DecodesKeysInAnyCaseExactMatchFirst) {
  // "Name" and "name" both match the Name field, and the exact spelling has to win. Case folding
  // also reaches into the nested record ("X"), and the unknown key is skipped without an error.
  auto n = ParseRecord<Node>(R"({"ID":"a","Name":"x","name":"exact","LEVEL":4,"Position":{"X":2},"unknown":[1]})");
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(n->Id, "a");
  EXPECT_EQ(n->Name, "exact");
  EXPECT_EQ(n->Level, 4);
  EXPECT_EQ(n->Pos.X, 2);

  // The exact key wins whichever comes first in byte order.
  struct Camel {
    std::string FlowId;
    static constexpr auto JsonFields() { return std::tuple{Field("flowId", &Camel::FlowId)}; }
  };
  // In the first text the exact key sorts first ('I' is 0x49, 'i' is 0x69); in the second it sorts
  // last ('F' is 0x46, 'f' is 0x66). A plain first-match or last-match rule would fail one of
  // them.
  for (const char* text : {R"({"flowId":"exact","flowid":"folded"})", R"({"FLOWID":"folded","flowId":"exact"})"}) {
    auto c = ParseRecord<Camel>(text);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->FlowId, "exact") << text;
  }
}

TEST(JsonRecord, NullLeavesAFieldAsItWas) {
  Node n;
  n.Name = "kept";
  n.Tags = std::vector<std::string>{"t"};
  n.Level = 7;
  // The fields are filled beforehand so that a reset to the default would show. "id" proves that
  // the fields beside the nulls are still decoded.
  ASSERT_TRUE(ParseRecordInto(R"({"name":null,"tags":null,"level":null,"id":"x"})", n));
  EXPECT_EQ(n.Name, "kept");
  EXPECT_EQ(n.Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(n.Level, 7);
  EXPECT_EQ(n.Id, "x");
  ASSERT_TRUE(ParseRecordInto("null", n));
  EXPECT_EQ(n.Id, "x");
}

TEST(JsonRecord, DecodesContainersTimesAndUntypedValues) {
  auto n = ParseRecord<Node>(
      R"({"config":{"n":3,"l":[1]},"tags":["a","b"],"meta":{"m":null,"v":2},"path":[null,{"x":1}],)"
      R"("note":"","seen":"2024-01-02T03:04:05+02:00","order":1e3})");
  ASSERT_TRUE(n.has_value()) << n.error().message;
  // Untyped members keep the number form of the reader, so the 3 is held as a double and not as an
  // integer.
  EXPECT_TRUE(n->Config["n"].is_number_float());
  EXPECT_EQ(n->Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(n->Meta.has_value());
  EXPECT_TRUE(n->Meta->at("m").is_null());
  EXPECT_TRUE(n->Meta->at("v").is_number_float());
  // The null element still takes a slot, so {"x":1} ends up at index 1.
  ASSERT_EQ(n->Path.size(), 2u);
  EXPECT_EQ(n->Path[1].X, 1);
  EXPECT_EQ(n->Note, std::optional<std::string>(""));
  EXPECT_EQ(FormatTimeUtc(n->Seen.value()), "2024-01-02T01:04:05Z");
  // Integer fields go by value and not by spelling: 1e3 is whole and becomes 1000, while 1.5 is
  // refused in the next test.
  EXPECT_EQ(n->Order, 1000);
}

TEST(JsonRecord, WrongKindFailsTheWholeDecodeNamingTheField) {
  struct Case {
    const char* text;
    // nullptr means only the failure is checked, as for the truncated text.
    const char* error;
  } cases[] = {
      {R"({"id":1})", R"(json: cannot decode number 1 into "id" of type string)"},
      {R"({"disabled":"yes"})", R"(json: cannot decode string into "disabled" of type bool)"},
      {R"({"order":1.5})", R"(json: cannot decode number 1.5 into "order" of type integer)"},
      {R"({"level":3000000000})", R"(json: cannot decode number 3000000000 into "level" of type integer)"},
      {R"({"order":1e19})", R"(json: cannot decode number 10000000000000000000 into "order" of type integer)"},
      {R"({"position":[]})", R"(json: cannot decode array into "position" of type object)"},
      {R"({"path":[{},{"y":"1"}]})", R"(json: cannot decode string into "path[1].y" of type number)"},
      {R"({"tags":{}})", R"(json: cannot decode object into "tags" of type array)"},
      {R"({"meta":[]})", R"(json: cannot decode array into "meta" of type object)"},
      {R"({"seen":5})", R"(json: cannot decode number 5 into "seen" of type time)"},
      {R"({"seen":"yesterday"})",
       R"(json: bad value for "seen": parsing time "yesterday": not an RFC 3339 time)"},
      {R"([1])", R"(json: cannot decode array into type object)"},
      {R"({"id":)", nullptr},
  };
  for (const auto& c : cases) {
    auto n = ParseRecord<Node>(c.text);
    ASSERT_FALSE(n.has_value()) << c.text;
    if (c.error) {
      EXPECT_EQ(n.error().message, c.error) << c.text;
    }
  }
}

TEST(JsonRecord, DecodingAValueLeavesItIntactAndAConsumedOneIsTakenOver) {
  const Json source = Json::object({{"id", "a"}, {"config", Json::object({{"big", Json::array({1, 2, 3})}})},
                                    {"meta", Json::object({{"m", "v"}})}, {"path", Json::array({Json::object({{"x", 1}})})}});
  auto copy = DecodeRecord<Node>(source);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(source.at("config").at("big").size(), 3u);
  EXPECT_EQ(copy->Config.at("big").size(), 3u);

  // Decoding from an rvalue may take the contents apart, so a copy is given away and source stays
  // whole for the comparisons below.
  Json consumed = source;
  auto taken = DecodeRecord<Node>(std::move(consumed));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Config, source.at("config"));
  EXPECT_EQ(taken->Meta->at("m"), Json("v"));
  EXPECT_EQ(taken->Path.at(0).X, 1);
  EXPECT_EQ(Encoded(*taken), Encoded(*copy));
}

TEST(JsonRecord, IntegerFieldsTakeWholeNumbersInRange) {
  Node n;
  // -9007199254740992 is -2^53, which a double holds exactly, and -2147483648 is the lowest 32-bit
  // value. Both must be accepted.
  ASSERT_TRUE(DecodeRecordInto(Json::object({{"order", -9007199254740992.0}, {"level", -2147483648}}), n));
  EXPECT_EQ(n.Order, -9007199254740992);
  EXPECT_EQ(n.Level, -2147483648);
  EXPECT_FALSE(DecodeRecord<Node>(Json::object({{"level", 2147483648u}})).has_value());
  EXPECT_FALSE(DecodeRecord<Node>(Json::object({{"order", 9223372036854775808.0}})).has_value());
}

TEST(JsonRecord, RoundTripsThroughText) {
  Node n;
  n.Id = "r";
  n.Tags = std::vector<std::string>{"x"};
  n.Path = {{0.1, -2}};
  // The integer 1 comes back as a double, but both are written as "1". That is why the round trip
  // compares texts.
  n.Config = Json::array({1, "two", nullptr});
  std::string first = Encoded(n);
  auto back = ParseRecord<Node>(first);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(Encoded(*back), first);

  // Lists and maps of values encode on their own too, a store's value map included.
  EXPECT_EQ(EncodeRecord(Json::object_t{{"b", 1}, {"a", Json::array({2})}}).value(), R"({"a":[2],"b":1})");
  EXPECT_EQ(EncodeRecord(std::vector<Position>{{1, 2}}).value(), R"([{"x":1,"y":2}])");
  auto map = ParseRecord<Json::object_t>(R"({"k":[1,{"x":null}]})");
  ASSERT_TRUE(map.has_value());
  EXPECT_TRUE(map->at("k")[0].is_number_float());
}

TEST(JsonRecord, EncodingFailsForValuesWithoutJsonForm) {
  Node n;
  n.Pos.Y = std::nan("");
  auto text = EncodeRecord(n);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "json: unsupported value: NaN");
  // The failure also has to come out of an untyped member inside a record inside a list.
  std::vector<Node> list(1);
  list[0].Config = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeRecord(list).has_value());
}

}  // namespace
}  // namespace quelta::utils
