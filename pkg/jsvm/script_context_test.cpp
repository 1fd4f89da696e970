/*
 * Runs small scripts through RunNodeScript and checks the resulting $out, the stores afterwards
 * and the exact error texts. Fixture owns the five stores and hands pointers to them to each run,
 * so what one script leaves in a store is seen by the next script of the same fixture. Tests that
 * need a clean start for each case therefore build the fixture inside their loop. The later tests
 * cover failures: of the write-back, of the run itself, of reading $out and of the memory limit.
 */
#include "pkg/jsvm/script_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelta::jsvm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Fixture {
  store::Store meta = store::NewStore("meta");
  store::Store vars = store::NewStore("vars");
  store::Store data = store::NewStore("data");
  store::Store web = store::NewStore("uidata");
  store::Store brand = store::NewStore("brand");

  // These two entries are the starting point for the expected values below: count begins at 1 in
  // $data, and $meta.node_id is "n1".
  Fixture() {
    (void)data.Set("count", 1.0);
    (void)meta.Set("node_id", "n1");
  }

  Result<Json> Run(const std::string& code, Json input = Json::parse(R"({"name": "Ann"})"),
                   bool withWeb = true) {
    // The fields are filled by position: stores in the order meta, vars, data, web, brand, then a
    // null lock, Input and InputMeta. SharedInput stays null, so the run takes its input from
    // Input. Reordering NodeScript or ScriptStores would silently swap stores here, as they all
    // have the same type.
    NodeScript script{{&meta, &vars, &data, withWeb ? &web : nullptr, &brand}, nullptr,
                      std::move(input), Json::parse(R"({"id": "e1", "data_size_bytes": 14})")};
    return RunNodeScript(script, code);
  }
};

TEST(NodeScript, OutStartsAsACopyOfTheInput) {
  Fixture f;
  EXPECT_EQ(f.Run("let x = 1;").value(), Json::parse(R"({"name": "Ann"})"));
  // Adding the number 14 to the string "n1" joins them as text, which gives "14n1".
  EXPECT_EQ(f.Run("$in.name = 'Bob'; $out.n = $inmeta.data_size_bytes + $meta.node_id").value(),
            Json::parse(R"({"name": "Ann", "n": "14n1"})"));  // $in is a copy of its own
  EXPECT_EQ(f.Run("$out = 1").value(), Json(1.0));
  // An undefined, null or deleted $out all come back as JSON null, not as an error.
  EXPECT_EQ(f.Run("$out = undefined").value(), Json(nullptr));
  EXPECT_EQ(f.Run("$out = null").value(), Json(nullptr));
  EXPECT_EQ(f.Run("delete globalThis.$out").value(), Json(nullptr));
  // The input is an array here, and a named property on an array has no place in JSON, so `list`
  // is dropped and [3] remains.
  EXPECT_EQ(f.Run("$out.list = [1, 2]", Json::parse("[3]")).value(), Json::parse("[3]"));
}

// $out is copied from $in only when the script first changes either: whatever
// was read before, through either, keeps the values of that moment.
TEST(NodeScript, OutAndInStayApartWhicheverChangesFirst) {
  // One fixture serves all the cases because they change only $in and $out, which are made anew
  // from `input` on each run.
  Fixture f;
  Json input = Json::parse(R"({"a": {"b": 1}, "name": "Ann"})");
  // In the first case `a` is read from $out before $in.a.b becomes 2, so a.b is still 1 and r is
  // [1, 2]. In the last one `$out = $in` makes both names refer to one object, so x set through
  // $in shows in $out.
  struct Case {
    const char* code;
    const char* out;
  } cases[] = {
      {"const a = $out.a; $in.a.b = 2; $out.r = [a.b, $in.a.b]", R"({"a": {"b": 1}, "name": "Ann", "r": [1, 2]})"},
      {"const a = $in.a; $out.a.b = 5; $out.r = [a.b, $in.a.b]", R"({"a": {"b": 5}, "name": "Ann", "r": [1, 1]})"},
      {"delete $in.name; $out.k = Object.keys($out).join() + '/' + Object.keys($in).join()",
       R"({"a": {"b": 1}, "name": "Ann", "k": "a,name/a"})"},
      {"delete $out.a; $out.k = JSON.stringify($in)", R"({"name": "Ann", "k": "{\"a\":{\"b\":1},\"name\":\"Ann\"}"})"},
      {"$in.name = $out; $out.n = $in.name.name", R"({"a": {"b": 1}, "name": "Ann", "n": "Ann"})"},
      {"$out = $in; $in.x = 1", R"({"a": {"b": 1}, "name": "Ann", "x": 1})"},
  };
  for (const auto& c : cases) {
    auto out = f.Run(c.code, input);
    // The assertion must stop the test here, since the next line reads the value of `out`.
    ASSERT_TRUE(out) << c.code << ": " << out.error().message;
    EXPECT_EQ(*out, Json::parse(c.out)) << c.code;
  }
}

TEST(NodeScript, StoresAreWrittenBack) {
  Fixture f;
  ASSERT_TRUE(f.Run("$data.count += 1; $web.page = 'p'; $brand.color = 'red'"));
  EXPECT_EQ(Json(*f.data.GetAll()), Json::parse(R"({"count": 2})"));
  EXPECT_EQ(Json(*f.web.GetAll()), Json::parse(R"({"page": "p"})"));
  EXPECT_EQ(Json(*f.brand.GetAll()), Json::parse(R"({"color": "red"})"));

  // Assigning a new object replaces the whole map and merges nothing: count and color from the
  // first run are gone afterwards.
  ASSERT_TRUE(f.Run("$data = {fresh: true}; $brand = {}"));
  EXPECT_EQ(Json(*f.data.GetAll()), Json::parse(R"({"fresh": true})"));
  EXPECT_EQ(Json(*f.brand.GetAll()), Json::object());
  ASSERT_TRUE(f.Run("$data = {}"));
  EXPECT_EQ(f.data.Count(), 0);
}

TEST(NodeScript, WriteBackFailures) {
  struct Case {
    std::string code, error;
  };
  // Arrays, null, numbers, strings and a deleted global are all refused, with the name of the
  // global in the text.
  for (const Case& c : std::vector<Case>{
           {"$data = [1]", "[nodeError] $data must be an object after code executes"},
           {"$data = null", "[nodeError] $data must be an object after code executes"},
           {"$data = 5", "[nodeError] $data must be an object after code executes"},
           {"delete globalThis.$data", "[nodeError] $data must be an object after code executes"},
           {"$web = 'x'", "[nodeError] $web must be an object after code executes"},
           {"$brand = 5", "[nodeError] $brand must be an object after code executes"},
       }) {
    // A new fixture for each case keeps a replaced or changed store from reaching the next one.
    Fixture f;
    auto out = f.Run(c.code);
    ASSERT_FALSE(out) << c.code;
    EXPECT_EQ(out.error().message, c.error) << c.code;
  }
  // Without a web store $web is not read back at all.
  Fixture noWeb;
  EXPECT_TRUE(noWeb.Run("$web = 'x'", Json::object(), false));

  // In-place changes and earlier write-back steps stay after a later failure.
  Fixture f;
  // The three globals take three ways through the write-back: $data is changed in place, $web is
  // replaced, and $brand then fails. As $brand is last in the order, the other two are already
  // stored.
  auto out = f.Run("$data.seen = true; $web = {w: 1}; $brand = 5");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "[nodeError] $brand must be an object after code executes");
  EXPECT_EQ(Json(*f.data.GetAll()), Json::parse(R"({"count": 1, "seen": true})"));
  EXPECT_EQ(Json(*f.web.GetAll()), Json::parse(R"({"w": 1})"));
}

TEST(NodeScript, RunFailures) {
  Fixture f;
  // A syntax error stops the script before its first statement, so `before` is never set, as the
  // last check of this test confirms.
  auto out = f.Run("$data.before = 1; syntax error here");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message, StartsWith("[codeError] in javascript code: SyntaxError"));
  out = f.Run("$data.thrown = 1; throw new Error('boom')");
  EXPECT_THAT(out.error().message, StartsWith("[codeError] in javascript code: Error: boom"));
  EXPECT_TRUE(f.data.Has("thrown"));  // live changes stand although the run failed
  // This loop ends only through the time limit, so the test takes about that long.
  out = f.Run("while (true) {}");
  EXPECT_EQ(out.error().message, "[codeError] execution time limit exceeded");
  out = f.Run("$out = function () {}");
  EXPECT_THAT(out.error().message,
              StartsWith("[nodeError] $out contains a value that cannot be serialized as JSON data"));
  out = f.Run("$out = {n: NaN}");
  EXPECT_THAT(out.error().message, HasSubstr("NaN has no JSON form"));
  // The value is an object, but its function member cannot be converted. The text goes on with the
  // reason after the fixed part, hence StartsWith.
  out = f.Run("$data = {f() {}}");
  EXPECT_THAT(out.error().message, StartsWith("[nodeError] $data must be an object after code executes"));
  EXPECT_EQ(Json(*f.data.GetAll()), Json::parse(R"({"count": 1, "thrown": 1})"));  // store kept
}

// The memory limit holds while values become host values: a result (or a value
// stored into a host map) that would take the evaluation past it, with its host
// copy and JSON text, fails as a script error before the copy is made.
TEST(NodeScript, ValuesAreHeldToTheMemoryLimit) {
  struct Case {
    std::string code;
    std::size_t outBytes;  // 0: refused
  };
  // 50 << 20 is 52,428,800 bytes. 200 << 20 is 209,715,200 bytes, which is below 256 MB alone but
  // past it once a copy of the same size is counted.
  for (const Case& c : std::vector<Case>{
           {"$out = 'x'.repeat(50 << 20)", 50u << 20},  // large, within the limit
           {"$out = 'x'.repeat(200 << 20)", 0},
           {"$out = {s: '\u00e9'.repeat(100 << 20)}", 0},  // two UTF-8 bytes each
           {"$out = ['a', 'b', 'c'].map(c => c.repeat(40 << 20))", 0},  // together past it
           {"$out.s = 'x'.repeat(200 << 20)", 0},   // into the live $out
           {"$data.s = 'x'.repeat(200 << 20)", 0},  // into a store
       }) {
    Fixture f;
    auto out = f.Run(c.code);
    if (c.outBytes) {
      ASSERT_TRUE(out) << c.code << ": " << out.error().message;
      // Reading the result as a string is valid because the one case with a size sets $out to a
      // plain string.
      EXPECT_EQ(out->get_ref<const std::string&>().size(), c.outBytes) << c.code;
      continue;
    }
    ASSERT_FALSE(out) << c.code;
    EXPECT_THAT(out.error().message, StartsWith("[codeError] in javascript code: ")) << c.code;
    EXPECT_THAT(out.error().message, HasSubstr("out of memory: the script used more than 256 MB")) << c.code;
    // This matters for the `$data.s` case: the refused assignment must not leave a key in the live
    // store map.
    EXPECT_FALSE(f.data.Has("s")) << c.code;
  }
}

}  // namespace
}  // namespace quelta::jsvm
