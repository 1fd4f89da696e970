/*
 * Checks how a store prints, shares and copies its values, mostly by comparing the text GetString
 * gives before and after a step. The number format serves as a probe: an integer 2 prints as "2",
 * but once it has been through a copy it is a double and prints as "2.000000". That shows which
 * map a store is reading. Writes made after a copy then show whether two stores still affect each
 * other.
 */
#include "pkg/store/store.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace quelta::store {
namespace {

// A refused Set must leave no trace, so the timestamp and count are compared with their starting
// values before a valid Set shows that the stamp does move.
TEST(Store, SetRefusesTheEmptyKey) {
  Store s = NewStore("data");
  EXPECT_EQ(s.Name, "data");
  EXPECT_EQ(s.UpdatedAt, Time{});
  EXPECT_NE(s.CreatedAt, Time{});
  auto r = s.Set("", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot set a store value with an empty key");
  EXPECT_EQ(s.UpdatedAt, Time{});
  EXPECT_EQ(s.Count(), 0);
  ASSERT_TRUE(s.Set("k", 1));
  EXPECT_NE(s.UpdatedAt, Time{});
}

TEST(Store, GetStringPrintsEachKind) {
  Store s = NewStore("meta");
  struct Case {
    Json value;
    std::string text;
  };
  // Integers print as digits but doubles take six decimals, so 2 and 3.0 look different. The value
  // -1e-7 rounds to zero at six decimals yet keeps its sign. Objects go through the JSON writer,
  // which gives keys in ascending order and escapes "<".
  const Case cases[] = {
      {"text", "text"},
      {2, "2"},
      {int64_t{-9000000000}, "-9000000000"},
      {true, "true"},
      {3.0, "3.000000"},
      {0.5, "0.500000"},
      {1e21, "1" + std::string(21, '0') + ".000000"},
      {-1e-7, "-0.000000"},
      {nullptr, "null"},
      {Json::object({{"b", 1}, {"a", "<"}}), R"({"a":"\u003c","b":1})"},
      {Json::array({1.5, "x"}), R"([1.5,"x"])"},
      {Json::binary({'h', 'i'}), "hi"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.Set("k", c.value));
    auto [text, found] = s.GetString("k");
    EXPECT_TRUE(found) << c.text;
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(s.GetStringDefault("k", "dflt"), c.text);
  }
  // Wider than any fixed buffer: 301 digits before the point.
  ASSERT_TRUE(s.Set("huge", 1e300));
  const std::string huge = s.GetString("huge").first;
  // 301 digits, the point and six decimals make 308 characters, which takes FixedSix past its
  // 64-byte buffer to the second snprintf.
  EXPECT_EQ(huge.size(), 308u);
  // Only the leading digits are compared, because the double nearest to 1e300 is not exactly that
  // number and its later digits are not all zero.
  EXPECT_EQ(huge.substr(0, 5), "10000");
  EXPECT_EQ(huge.substr(301), ".000000");
  EXPECT_EQ(s.GetString("missing"), std::make_pair(std::string(), false));
  EXPECT_EQ(s.GetStringDefault("missing", "dflt"), "dflt");
  // A value with no JSON form prints as not found.
  ASSERT_TRUE(s.Set("inf", Json::array({std::numeric_limits<double>::infinity()})));
  EXPECT_EQ(s.GetString("inf"), std::make_pair(std::string(), false));
}

// A stored null counts as present: it wins over the fallback, and Get returns an optional holding
// null rather than nullopt.
TEST(Store, GetAndDefaults) {
  Store s = NewStore("vars");
  ASSERT_TRUE(s.Set("nil", nullptr));
  EXPECT_TRUE(s.Has("nil"));
  EXPECT_TRUE(s.GetDefault("nil", "dflt").is_null());
  EXPECT_EQ(s.GetDefault("missing", "dflt"), "dflt");
  EXPECT_EQ(s.Get("missing"), std::nullopt);
  EXPECT_TRUE(s.Get("nil").has_value());
  EXPECT_EQ(s.Find("missing"), nullptr);
}

TEST(Store, SetAllSharesTheMapAndClearReplacesIt) {
  Store s = NewStore("data");
  auto values = std::make_shared<ValueMap>();
  // From here the test and the store hold the same map, so the writes below are checked in both
  // directions: through the test's pointer, then through GetAll.
  s.SetAll(values);
  const Time stamped = s.UpdatedAt;
  EXPECT_NE(stamped, Time{});
  (*values)["late"] = "seen";
  EXPECT_EQ(s.GetStringDefault("late", ""), "seen");
  (*s.GetAll())["back"] = 1;
  EXPECT_TRUE(values->contains("back"));

  s.Clear();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_TRUE(values->contains("back"));  // the old map is left alone
  // Clear does not stamp UpdatedAt, unlike Set and SetAll.
  EXPECT_EQ(s.UpdatedAt, stamped);

  // A null pointer is replaced by a fresh map, which is why the Set that follows has somewhere to
  // write.
  s.SetAll(nullptr);
  EXPECT_EQ(s.Count(), 0);
  ASSERT_TRUE(s.Set("k", 1));
}

TEST(Store, CopyStoreGoesThroughJsonAndSharesNothing) {
  Store s = NewStore("data");
  s.FlowId = "f";
  ASSERT_TRUE(s.Set("n", 2));
  ASSERT_TRUE(s.Set("obj", Json::object({{"list", Json::array({1, "x"})}})));
  ASSERT_TRUE(s.Set("nil", nullptr));
  ASSERT_TRUE(s.Set("bytes", Json::binary({'h', 'i'})));
  EXPECT_EQ(s.GetString("n").first, "2");

  Store copy = s.CopyStore();
  EXPECT_EQ(copy.Name, "data");
  EXPECT_EQ(copy.FlowId, "f");
  EXPECT_EQ(copy.CreatedAt, s.CreatedAt);
  EXPECT_EQ(copy.UpdatedAt, s.UpdatedAt);
  EXPECT_EQ(copy.GetString("n").first, "2.000000");  // the integer came back as a double
  EXPECT_TRUE(copy.Get("nil")->is_null());
  EXPECT_EQ(copy.Get("bytes"), Json("aGk="));  // byte lists come back as base64 texts
  // The 1 in the list is a double by now too, but the JSON writer prints whole doubles without
  // decimals; the six-decimal form applies to a top-level number.
  EXPECT_EQ(copy.GetString("obj").first, R"({"list":[1,"x"]})");

  // One write replaces a top-level value and the next reaches into a nested list, so a copy that
  // shared inner values would be caught as well.
  ASSERT_TRUE(copy.Set("n", "changed"));
  (*copy.GetAll())["obj"]["list"].push_back(3);
  EXPECT_EQ(s.GetString("n").first, "2");
  EXPECT_EQ(s.GetString("obj").first, R"({"list":[1,"x"]})");
}

TEST(Store, CopyStoreLeavesOutValuesWithoutJsonForm) {
  Store s = NewStore("data");
  ASSERT_TRUE(s.Set("a", 1.5));
  ASSERT_TRUE(s.Set("bad", std::numeric_limits<double>::quiet_NaN()));
  // Its key sorts after "bad", so finding it in the copy shows that the walk continues past the
  // erased entry.
  ASSERT_TRUE(s.Set("z", "last"));
  Store copy = s.CopyStore();
  EXPECT_EQ(copy.Count(), 2);
  EXPECT_FALSE(copy.Has("bad"));
  EXPECT_EQ(copy.GetStringDefault("z", ""), "last");
  ASSERT_TRUE(copy.Set("new", true));  // still usable

  // A key that is not UTF-8 comes back as the writer writes it.
  Store odd = NewStore("data");
  // The byte 0xFF never occurs in valid UTF-8, so CopiedValues drops its structural copy and
  // rebuilds the map entry by entry.
  ASSERT_TRUE(odd.Set("k\xff", 1));
  Store oddCopy = odd.CopyStore();
  // These three bytes are U+FFFD, the replacement character. The count of 1 then shows that the
  // original key was not kept beside it.
  EXPECT_TRUE(oddCopy.Has("k\xef\xbf\xbd"));
  EXPECT_EQ(oddCopy.Count(), 1);
}

TEST(Store, SharedCopiesReadTheSameValuesUntilOneIsWritten) {
  Store s = NewStore("data");
  ASSERT_TRUE(s.Set("n", 2));
  Store shared = s.SharedCopy();
  EXPECT_TRUE(shared.IsSharing());
  EXPECT_EQ(shared.GetString("n").first, "2.000000");  // copied through JSON like CopyStore
  EXPECT_EQ(shared.Name, "data");

  Store a = shared.CopyStore();
  Store b = shared.CopyStore();
  EXPECT_TRUE(a.IsSharing() && b.IsSharing());
  EXPECT_EQ(&a.Values(), &shared.Values());  // no copy made

  // Set and GetAll are the two ways a sharing store comes to own a map, so each is used on one
  // copy; the checks then look for leaks between the copies, their source and the first store.
  ASSERT_TRUE(a.Set("n", "a"));
  (*b.GetAll())["m"] = 1;
  EXPECT_FALSE(a.IsSharing());
  EXPECT_EQ(a.GetStringDefault("n", ""), "a");
  EXPECT_FALSE(a.Has("m"));
  EXPECT_EQ(b.GetString("n").first, "2.000000");
  EXPECT_EQ(shared.GetString("n").first, "2.000000");
  EXPECT_FALSE(shared.Has("m"));
  EXPECT_EQ(s.GetString("n").first, "2");

  // A store sharing values that are not their own copy form: its copies read
  // the copy form, its first change starts from the values themselves.
  auto raw = std::make_shared<const ValueMap>(ValueMap{{"n", 3}});
  // The two maps disagree on purpose, 3 against 2.0, so the printed number tells which one was
  // read.
  Store withCopy = Store::Sharing("meta", raw, s.SharedCopy().CopiedValues());
  EXPECT_EQ(withCopy.GetString("n").first, "3");
  EXPECT_EQ(withCopy.CopyStore().GetString("n").first, "2.000000");
  EXPECT_EQ(withCopy.SharedCopy().GetString("n").first, "2.000000");
  ASSERT_TRUE(withCopy.Set("m", 1));
  EXPECT_EQ(withCopy.GetString("n").first, "3");
  // The first change dropped the supplied copy form, so this copy is made from the store's own
  // map: 3 becomes "3.000000", not the earlier "2.000000".
  EXPECT_EQ(withCopy.CopyStore().GetString("n").first, "3.000000");
  // The added "m" went into the store's own map, leaving the shared one with its single entry.
  EXPECT_EQ(raw->size(), 1u);

  // A new store shares an empty map; its first change gives it one of its own.
  Store fresh = NewStore("vars");
  Store other = NewStore("vars");
  ASSERT_TRUE(fresh.Set("x", true));
  EXPECT_EQ(fresh.Count(), 1);
  EXPECT_EQ(other.Count(), 0);
  fresh.Clear();
  EXPECT_EQ(fresh.Count(), 0);
}

}  // namespace
}  // namespace quelta::store
