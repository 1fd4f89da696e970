#include "pkg/jsvm/jsvm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quelta::jsvm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<ValueMap> MapOf(const char* json) {
  return std::make_shared<ValueMap>(Json::parse(json).get<ValueMap>());
}

Json AsJson(const std::shared_ptr<ValueMap>& map) { return Json(*map); }

Vm NewInstance() {
  auto vm = GetVm();
  EXPECT_TRUE(vm) << vm.error().message;
  return std::move(*vm);
}

// Runs `code`, failing the test on an error.
void Exec(Vm& vm, const std::string& code) {
  auto run = vm.Run(code, kScriptTimeLimit);
  EXPECT_TRUE(run) << code << ": " << run.error().Message;
}

// Runs `code` and returns its completion value, failing the test on an error.
Json Eval(Vm& vm, const std::string& code) {
  auto run = vm.Run(code, kScriptTimeLimit);
  EXPECT_TRUE(run) << code << ": " << run.error().Message;
  if (!run) return nullptr;
  auto value = vm.Completion();
  EXPECT_TRUE(value) << value.error().message;
  return value ? *value : Json();
}

TEST(Vm, DefaultGlobalsAreEmptyObjects) {
  Vm vm = NewInstance();
  EXPECT_EQ(Eval(vm, "[$meta, $vars, $data, $web, $brand, $last].map(o => JSON.stringify(o)).join()"),
            Json("{},{},{},{},{},{}"));
  EXPECT_EQ(Eval(vm, "typeof $in + typeof $out + typeof $inmeta + typeof require + typeof console"),
            Json("undefinedundefinedundefinedundefinedundefined"));
}

// The host's globals are made when a script first names them: each case runs
// in a fresh instance with $data bound, and they must read as members defined
// up front would.
TEST(Vm, HostGlobalsReadAsMembers) {
  struct Case {
    std::string code;
    Json expected;
  };
  for (const Case& c : std::vector<Case>{
           {"Object.keys(globalThis).sort().join()", "$brand,$data,$last,$meta,$vars,$web,lib"},
           {"JSON.stringify(Object.getOwnPropertyDescriptor(globalThis, '$vars'))",
            R"({"value":{},"writable":true,"enumerable":true,"configurable":true})"},
           {"['$data' in globalThis, globalThis.hasOwnProperty('$web'), 'other' in globalThis].join()",
            "true,true,false"},
           {"delete globalThis.$meta; delete $data; typeof $meta + typeof globalThis.$data", "undefinedundefined"},
           {"$data.seen = 1; Object.keys(globalThis).includes('$data') + ':' + $data.seen", "true:1"},
           {"let $vars = 5; $vars", 5.0},
           {"var $brand; typeof $brand", "object"},
       }) {
    Vm vm = NewInstance();
    ASSERT_TRUE(vm.BindMap("$data", MapOf(R"({"a": 1})")));
    EXPECT_EQ(Eval(vm, c.code), c.expected) << c.code;
  }
  // A bound map the script never named is still the map bound.
  auto map = MapOf(R"({"a": 1})");
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.BindMap("$data", map));
  Exec(vm, "1");
  EXPECT_EQ(vm.BoundMap("$data"), map);
  EXPECT_EQ(vm.Get("$data").value(), Json::parse(R"({"a": 1})"));
  // Binding over a global the instance already has, or a standard class,
  // replaces it.
  Exec(vm, "globalThis.$own = 1; $meta.x = 1");
  ASSERT_TRUE(vm.BindMap("$own", MapOf(R"({"own": true})")));
  ASSERT_TRUE(vm.BindMap("$meta", MapOf(R"({"meta": true})")));
  ASSERT_TRUE(vm.BindMap("Math", MapOf(R"({"PI": 3})")));
  EXPECT_EQ(Eval(vm, "[$own.own, $meta.meta, Math.PI].join()"), Json("true,true,3"));
}

TEST(Vm, CompletionValues) {
  struct Case {
    std::string code;
    Json expected;
  };
  for (const Case& c : std::vector<Case>{
           {"1 + 1", 2.0},
           {"var x = 3;", nullptr},  // a declaration has no value
           {"let a = 'x'; a + 'y'", "xy"},
           {"if (true) { 5 } else { 6 }", 5.0},
           {"({a: [1, {b: null}], u: undefined})", Json::parse(R"({"a":[1,{"b":null}]})")},
           {"new Date(0)", "1970-01-01T00:00:00.000Z"},
           {"class A { m() { return 1 } }; new A().m() + [1, 2, 3].at(-1) + (null ?? 2)", 6.0},
       }) {
    Vm vm = NewInstance();
    EXPECT_EQ(Eval(vm, c.code), c.expected) << c.code;
  }
  Vm vm = NewInstance();
  Eval(vm, "1 === 1");
  EXPECT_TRUE(vm.CompletionIsTrue());
  for (std::string notTrue : {"1", "'true'", "({})", "undefined", "null", "false"}) {
    Eval(vm, notTrue);
    EXPECT_FALSE(vm.CompletionIsTrue()) << notTrue;
  }
}

TEST(Vm, ScriptErrorsCarryTheInterpreterText) {
  Vm vm = NewInstance();
  auto run = vm.Run("\n  missing + 1", kScriptTimeLimit);
  ASSERT_FALSE(run);
  EXPECT_FALSE(run.error().Interrupted);
  EXPECT_EQ(run.error().Message, "ReferenceError: missing is not defined at <eval>:2:3");
  run = vm.Run("let = = 1", kScriptTimeLimit);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().Message, StartsWith("SyntaxError: "));
  run = vm.Run("throw new TypeError('bad input')", kScriptTimeLimit);
  EXPECT_THAT(run.error().Message, StartsWith("TypeError: bad input"));
  run = vm.Run("throw 'plain'", kScriptTimeLimit);
  EXPECT_THAT(run.error().Message, HasSubstr("plain"));
  // Strict mode only when the script opts in.
  EXPECT_TRUE(vm.Run("undeclared = 1", kScriptTimeLimit));
  EXPECT_FALSE(vm.Run("'use strict'; undeclared2 = 1", kScriptTimeLimit));
}

TEST(Vm, NothingSurvivesBetweenInstances) {
  Vm first = NewInstance();
  Eval(first, "globalThis.leak = 1; Object.prototype.polluted = 2; $data.x = 1");
  Vm second = NewInstance();
  EXPECT_EQ(Eval(second, "typeof leak + typeof ({}).polluted + JSON.stringify($data)"),
            Json("undefinedundefined{}"));
}

// The instance a thread makes ready after its answer is as fresh as one made on
// demand: nothing the last script did reaches it.
TEST(Vm, TheInstanceMadeReadyAfterAnAnswerIsFresh) {
  for (int i = 0; i < 3; ++i) {
    {
      Vm vm = NewInstance();
      // The iteration of arrays too: a next instance made with the array
      // built-ins has its own.
      Exec(vm, "globalThis.leak = 1; Object.prototype.polluted = 1; Array.prototype.push = null; "
               "Object.getPrototypeOf([][Symbol.iterator]()).next = () => ({done: true}); "
               "Array.prototype[Symbol.iterator] = null; lib.SHA256 = null; $data.x = 1");
    }
    CollectGarbageIfDue();
    Vm next = NewInstance();
    EXPECT_EQ(Eval(next, "[typeof leak, typeof ({}).polluted, typeof [].push, typeof lib.SHA256, "
                         "[...[1, 2]].length, JSON.stringify($data)].join()"),
              Json("undefined,undefined,function,function,2,{}"));
  }
}

TEST(Vm, TheSameTextRunsAfreshInEveryInstance) {
  // Node code repeats on every run; its compiled form is kept, its state never.
  const std::string code =
      "var count = (typeof count === 'number' ? count : 0) + 1;"
      "function twice(x) { return 2 * x }"
      "const late = () => Array.prototype.marked === undefined;"
      "Array.prototype.marked = true; $data.n = (($data.n || 0) + 1);"
      "[count, twice(count), late(), typeof other]";
  for (int i = 0; i < 3; ++i) {
    auto map = MapOf("{}");
    Vm vm = NewInstance();
    ASSERT_TRUE(vm.BindMap("$data", map));
    EXPECT_EQ(Eval(vm, code), Json::parse("[1, 2, false, \"undefined\"]")) << i;
    EXPECT_EQ(AsJson(map), Json::parse(R"({"n": 1})"));
    Exec(vm, "var other = 1");  // a second text in the same instance sees the first
    EXPECT_EQ(Eval(vm, "count + other"), Json(2.0));
  }
  // A text that does not compile fails every time with the same message, and
  // errors of a text that ran before still carry their position.
  for (int i = 0; i < 2; ++i) {
    Vm vm = NewInstance();
    auto bad = vm.Run("let = = 1", kScriptTimeLimit);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().Message, StartsWith("SyntaxError: "));
    auto thrown = vm.Run("\n  missing + 1", kScriptTimeLimit);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().Message, "ReferenceError: missing is not defined at <eval>:2:3");
  }
}

TEST(LiveMap, ChangesReachTheHostMapAtOnce) {
  auto map = MapOf(R"({"keep": 1, "gone": 2, "nested": {"deep": {"n": 1}, "list": [1, 2]}})");
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.BindMap("$data", map));
  Eval(vm,
       "$data.added = 'a'; delete $data.gone; $data.nested.deep.n += 1; $data.nested.deep.m = true;"
       "$data['with space'] = null; $data[7] = 'seven'; $data.obj = {x: 1}; $data.arr = [1, {y: 2}];");
  EXPECT_EQ(AsJson(map), Json::parse(R"({"keep": 1, "added": "a", "with space": null, "7": "seven",
      "nested": {"deep": {"n": 2, "m": true}, "list": [1, 2]}, "obj": {"x": 1}, "arr": [1, {"y": 2}]})"));
}

TEST(LiveMap, ReadsSeeTheMapAsAnObject) {
  auto map = MapOf(R"({"a": 1, "b": {"c": "x"}, "l": [1, 2]})");
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.BindMap("$data", map));
  EXPECT_EQ(Eval(vm, "JSON.stringify($data)"), Json(R"({"a":1,"b":{"c":"x"},"l":[1,2]})"));
  EXPECT_EQ(Eval(vm, "Object.keys($data).join() + ('a' in $data) + ('z' in $data) + "
                     "$data.hasOwnProperty('b') + typeof $data.toString + $data.l.length"),
            Json("a,b,ltruefalsetruefunction2"));
  EXPECT_EQ(Eval(vm, "let s = ''; for (const k in $data.b) s += k + '=' + $data.b[k]; s"), Json("c=x"));
  EXPECT_EQ(Eval(vm, "JSON.stringify({...$data.b, d: 1})"), Json(R"({"c":"x","d":1})"));
  EXPECT_EQ(Eval(vm, "JSON.stringify(Object.entries($data.b))"), Json(R"([["c","x"]])"));
}

TEST(LiveMap, AssignedValuesAreCopiedAtAssignment) {
  auto map = MapOf("{}");
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.BindMap("$data", map));
  Eval(vm, "const o = {n: 1}; $data.o = o; o.n = 2; o.extra = 1;");
  EXPECT_EQ(AsJson(map), Json::parse(R"({"o": {"n": 1}})"));
  Eval(vm, "$data.o = o;");
  EXPECT_EQ(AsJson(map), Json::parse(R"({"o": {"n": 2, "extra": 1}})"));
}

TEST(LiveMap, NestedObjectKeptAfterItsMemberWasReplaced) {
  auto map = MapOf(R"({"a": {"b": 1}})");
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.BindMap("$data", map));
  // The kept object follows the path: it sees what is there now, and nothing
  // once the member is gone.
  EXPECT_EQ(Eval(vm, "const a = $data.a; delete $data.a; String(a.b) + Object.keys(a).length"),
            Json("undefined0"));
  auto run = vm.Run("a.b = 2", kScriptTimeLimit);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().Message, HasSubstr("no longer exists"));
  EXPECT_EQ(AsJson(map), Json::object());
}

TEST(LiveMap, ChangesStandWhenTheScriptThrows) {
  auto map = MapOf("{}");
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.BindMap("$data", map));
  EXPECT_FALSE(vm.Run("$data.before = 1; throw new Error('x')", kScriptTimeLimit));
  EXPECT_EQ(AsJson(map), Json::parse(R"({"before": 1})"));
}

TEST(LiveMap, ValuesWithoutJsonFormAreRefused) {
  auto map = MapOf(R"({"ok": 1})");
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.BindMap("$data", map));
  struct Case {
    std::string code, fault;
  };
  for (const Case& c : std::vector<Case>{
           {"$data.f = function () {}", "a function has no JSON form"},
           {"$data.n = NaN", "NaN has no JSON form"},
           {"$data.n = {deep: [1 / 0]}", "Infinity has no JSON form"},
           {"const c = {}; c.self = c; $data.c = c", "a cyclic object has no JSON form"},
           {"$data.s = Symbol('x')", "a symbol has no JSON form"},
           {"Object.defineProperty($data, 'g', {get() { return 1 }})", "getters and setters"},
       }) {
    auto run = vm.Run(c.code, kScriptTimeLimit);
    ASSERT_FALSE(run) << c.code;
    EXPECT_THAT(run.error().Message, HasSubstr(c.fault)) << c.code;
  }
  EXPECT_EQ(AsJson(map), Json::parse(R"({"ok": 1})"));
  // Undefined members are left out, as JSON writing leaves them out.
  Eval(vm, "$data.u = {a: undefined, b: 1}; $data.v = undefined;");
  EXPECT_EQ(AsJson(map), Json::parse(R"({"ok": 1, "u": {"b": 1}, "v": null})"));
}

TEST(ReadBack, GlobalsConvertToHostValues) {
  auto map = MapOf(R"({"a": 1})");
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.BindMap("$data", map));
  ASSERT_TRUE(vm.BindMap("$web", MapOf("{}")));
  Eval(vm, "$web = [1, 'two', {three: 3}]; $brand = undefined; delete globalThis.$vars; $data.b = 2");
  EXPECT_EQ(vm.BoundMap("$data"), map);  // left in place: the same map
  EXPECT_EQ(vm.BoundMap("$web"), nullptr);
  EXPECT_EQ(vm.Get("$web").value(), Json::parse(R"([1, "two", {"three": 3}])"));
  EXPECT_EQ(vm.Get("$brand").value(), Json(nullptr));
  EXPECT_EQ(vm.Get("$vars").value(), Json(nullptr));  // deleted reads as undefined
  EXPECT_EQ(vm.Get("$data").value(), Json::parse(R"({"a": 1, "b": 2})"));

  // A getter that throws while the value is read back fails the read with its text.
  Exec(vm, "$out = {ok: 1, get bad() { throw new Error('getter failed') }}");
  auto thrown = vm.Get("$out");
  ASSERT_FALSE(thrown);
  EXPECT_THAT(thrown.error().message, ::testing::HasSubstr("getter failed"));

  Exec(vm, "$out = () => 1; globalThis.cyc = {}; cyc.me = [cyc]");
  EXPECT_EQ(vm.Get("$out").error().message, "a function has no JSON form");
  EXPECT_EQ(vm.Get("cyc").error().message, "a cyclic object has no JSON form");
}

TEST(ReadBack, AGetterThatNeverEndsIsInterrupted) {
  Vm vm = NewInstance();
  Exec(vm, "$out = { get x() { while (true) {} } }");
  auto start = std::chrono::steady_clock::now();
  auto out = vm.Get("$out");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "execution time limit exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Values, HostValuesAppearAsScriptValues) {
  Vm vm = NewInstance();
  Json in = Json::parse(R"({"s": "ü\"\n", "n": 1.5, "b": false, "z": null, "l": [1, [2]], "o": {"k": 1}})");
  in["i"] = 7;  // an integer written in code
  ASSERT_TRUE(vm.BindValue("$in", in));
  ASSERT_TRUE(vm.SetValue("$num", 3));
  ASSERT_TRUE(vm.SetValue("$arr", Json::parse("[1, {\"a\": 2}]")));
  EXPECT_EQ(Eval(vm, "[typeof $in.s, $in.s.length, $in.n, $in.b, $in.z, $in.l[1][0], $in.o.k, $in.i,"
                     " $num, $arr[1].a, Array.isArray($arr)].join('|')"),
            Json("string|3|1.5|false||2|1|7|3|2|true"));
  Eval(vm, "$in.added = 1;");
  EXPECT_EQ(in["added"], Json(1.0));  // an object bound with BindValue is live
  // Invalid UTF-8 reaches scripts as U+FFFD.
  ASSERT_TRUE(vm.SetValue("$bad", "a\xff"));
  EXPECT_EQ(Eval(vm, "$bad"), Json("a\xEF\xBF\xBD"));
}

// Scripts receive and return values nested as deep as an envelope's, arrays
// and objects alike, and refuse deeper ones both ways.
TEST(Values, OneNestingBoundBothWays) {
  auto nested = [](int depth, bool arrays) {
    Json value = 1;
    for (int i = 0; i < depth; ++i) value = arrays ? Json::array({std::move(value)}) : Json{{"o", std::move(value)}};
    return value;
  };
  for (bool arrays : {true, false}) {
    Vm vm = NewInstance();
    Json deepest = nested(utils::kMaxJsonDepth - 1, arrays);
    ASSERT_TRUE(vm.SetValue("$in", deepest)) << arrays;
    EXPECT_TRUE(Eval(vm, "$in") == deepest) << arrays;  // not printed: ten thousand levels
    EXPECT_FALSE(vm.SetValue("$in", nested(utils::kMaxJsonDepth + 1, arrays))) << arrays;
    std::string build = arrays ? "let v = 1; for (let i = 0; i < N; i++) v = [v]; v"
                               : "let v = 1; for (let i = 0; i < N; i++) v = {o: v}; v";
    std::string tooDeep = build.replace(build.find('N'), 1, std::to_string(utils::kMaxJsonDepth + 1));
    ASSERT_TRUE(vm.Run(tooDeep, kScriptTimeLimit));
    auto refused = vm.Completion();
    ASSERT_FALSE(refused) << arrays;
    EXPECT_THAT(refused.error().message, HasSubstr("nested deeper than")) << arrays;
  }
}

// A host value becomes script values by definition only: setters a script put
// on the prototypes never run (one that changed the map could free the value
// being converted), and keys repeated across a list keep their own values.
TEST(Values, HostValuesConvertWithoutRunningScript) {
  auto map = MapOf(R"({"list": [{"a": 1, "\u00e9": 2, "0": 3}, {"a": 4, "\u00e9": 5, "0": 6}, [7]]})");
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.BindMap("$data", map));
  Exec(vm,
       "globalThis.ran = 0;"
       "Object.defineProperty(Array.prototype, '0', {set(v) { ran++; $data.list = null; }});"
       "Object.defineProperty(Object.prototype, 'a', {set(v) { ran++; delete $data.list; }});");
  EXPECT_EQ(Eval(vm, "const l = $data.list; [ran, l.length, l[0].a, l[1].a, l[1]['\u00e9'], l[1][0], l[2][0],"
                     " Object.keys(l[0]).join(), l[0].hasOwnProperty('a')].join('|')"),
            Json("0|3|1|4|5|6|7|0,a,\u00e9|true"));
  EXPECT_EQ(AsJson(map).at("list").size(), 3u);
}

TEST(Limits, EndlessLoopInsideTryFinallyIsInterrupted) {
  for (std::string code : {"try { while (true) {} } finally { $data.finally = true }",
                           "try { for (;;) {} } catch (e) { $data.caught = true }",
                           "/(a+)+b/.test('a'.repeat(40) + 'c')",
                           "function f() { try { f() } finally { f() } } f()"}) {
    auto map = MapOf("{}");
    Vm vm = NewInstance();
    ASSERT_TRUE(vm.BindMap("$data", map));
    auto start = std::chrono::steady_clock::now();
    auto run = vm.Run(code, kScriptTimeLimit);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(run) << code;
    EXPECT_TRUE(run.error().Interrupted) << code << ": " << run.error().Message;
    EXPECT_GE(took, 900ms) << code;
    EXPECT_LT(took, 5s) << code;
    EXPECT_EQ(AsJson(map), Json::object()) << code;  // neither finally nor catch ran
  }
  // The next evaluation on the same thread is not affected by the interruption.
  Vm after = NewInstance();
  EXPECT_EQ(Eval(after, "let n = 0; for (let i = 0; i < 1000; i++) n += i; n"), Json(499500.0));
}

TEST(Limits, AFinishedRunIsNeverInterruptedLater) {
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.Run("1", 50ms));
  std::this_thread::sleep_for(150ms);
  // Short enough to finish well inside its own limit on a loaded machine.
  EXPECT_EQ(Eval(vm, "let n = 0; for (let i = 0; i < 1e5; i++) n++; n"), Json(1e5));
}

TEST(Limits, TheWatchdogWakesFromItsIdleSleep) {
  // After a second without scripts the watchdog sleeps until the next arming.
  std::this_thread::sleep_for(1500ms);
  Vm vm = NewInstance();
  auto start = std::chrono::steady_clock::now();
  auto run = vm.Run("for (;;) {}", 200ms);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Limits, StackAndHeapExhaustionAreScriptErrors) {
  {
    Vm vm = NewInstance();
    auto run = vm.Run("function f(n) { return f(n + 1) + 1 } f(0)", kScriptTimeLimit);
    ASSERT_FALSE(run);
    EXPECT_FALSE(run.error().Interrupted);
    EXPECT_THAT(run.error().Message, HasSubstr("too much recursion"));
  }
  {
    Vm vm = NewInstance();
    auto run = vm.Run("const keep = []; for (let i = 0; ; i++) { const s = 'x'.repeat(5e7 + i); s.indexOf('y'); keep.push(s) }", 20s);
    ASSERT_FALSE(run);
    EXPECT_FALSE(run.error().Interrupted);
    EXPECT_THAT(run.error().Message, HasSubstr("out of memory"));
  }
  {
    Vm vm = NewInstance();
    auto run = vm.Run("let s = 'x'; for (;;) s += s", 10s);
    ASSERT_FALSE(run);
    EXPECT_FALSE(run.error().Interrupted);
  }
  // Deeply nested values stop at the conversion limit instead of the C++ stack.
  Vm vm = NewInstance();
  ASSERT_TRUE(vm.BindMap("$data", MapOf("{}")));
  auto run = vm.Run("let o = {}; for (let i = 0; i < 100000; i++) o = {o}; $data.deep = o", kScriptTimeLimit);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().Message, HasSubstr("nested deeper than"));
  Vm after = NewInstance();
  EXPECT_EQ(Eval(after, "'still fine'"), Json("still fine"));
}

// Evaluations holding large values take one of a few places of the process, to
// their end: with every place held another large evaluation waits for one,
// small ones go on, and the wait is not charged to the waiting script.
TEST(Limits, LargeValuesTakeOneOfAFewPlaces) {
  Limits limits;
  std::string large = "'x'.repeat(" + std::to_string(limits.LargeValueBytes) + ")";
  // Another thread holds every place for longer than the waiting script may
  // run (an instance stays on the thread that made it).
  std::atomic<bool> held{false};
  std::thread holding([&] {
    std::vector<Vm> holders;
    for (int i = 0; i < limits.LargeEvaluations; ++i) {
      holders.push_back(NewInstance());
      EXPECT_EQ(Eval(holders.back(), large).get_ref<const std::string&>().size(), limits.LargeValueBytes);
    }
    held = true;
    std::this_thread::sleep_for(1500ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  Vm small = NewInstance();
  EXPECT_EQ(Eval(small, "'x'.repeat(1000)").get_ref<const std::string&>().size(), 1000u);

  Vm waiting = NewInstance();
  auto start = std::chrono::steady_clock::now();
  Json value = Eval(waiting, "const s = " + large + "; s.indexOf('y');"
                             " const end = Date.now() + 300; while (Date.now() < end) {} s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  holding.join();
  ASSERT_TRUE(value.is_string());
  EXPECT_EQ(value.get_ref<const std::string&>().size(), limits.LargeValueBytes);
}

TEST(Threads, ContextsPerThreadAndOneWatchdogForAll) {
  std::vector<std::thread> threads;
  std::vector<int> okRuns(6, 0);
  std::vector<bool> interrupted(6, false);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &okRuns, &interrupted] {
      if (t % 3 == 0) {
        auto vm = GetVm();
        auto run = vm->Run("while (true) {}", 300ms);
        interrupted[t] = !run && run.error().Interrupted;
      }
      // Many more evaluations than the collector's period on every thread.
      for (int i = 0; i < 400; ++i) {
        auto map = std::make_shared<ValueMap>();
        auto vm = GetVm();
        if (!vm || !vm->BindMap("$data", map)) continue;
        if (vm->Run("$data.i = " + std::to_string(i) + " * 2; [1, 2, 3].map(x => x * 2)", kScriptTimeLimit) &&
            (*map)["i"] == Json(i * 2.0)) {
          ++okRuns[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) {
    EXPECT_EQ(okRuns[t], 400) << t;
    EXPECT_EQ(interrupted[t], t % 3 == 0) << t;
  }
}

TEST(Vm, ThousandsOfEvaluationsOnOneThread) {
  // With and without collections between the evaluations, as HTTP workers do.
  for (bool collectBetween : {false, true}) {
    std::thread([collectBetween] {
      CollectGarbageIfDue();  // no context on this thread yet: nothing to do
      for (int i = 0; i < 3000; ++i) {
        auto vm = GetVm();
        ASSERT_TRUE(vm) << i << ": " << vm.error().message;
        ASSERT_TRUE(vm->Run("const a = new Array(1000).fill('x'); a.length", kScriptTimeLimit)) << i;
        if (collectBetween) CollectGarbageIfDue();
      }
    }).join();
  }
}

// Page faults of the calling thread so far.
long ThreadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

TEST(Vm, AQuietSpellKeepsTheHeapsPages) {
  // A worker's evaluations, a quiet second and a half, and the same again: the
  // collections after the pause reuse the heap's pages instead of giving them
  // back to the system and faulting them in again.
  std::thread([] {
    auto evaluations = [] {
      for (int i = 0; i < 400; ++i) {
        auto vm = GetVm();
        ASSERT_TRUE(vm) << vm.error().message;
        ASSERT_TRUE(vm->Run("let s = 0; for (const x of [1, 2, 3].map(n => ({n}))) s += x.n; s", kScriptTimeLimit));
        CollectGarbageIfDue();
      }
    };
    evaluations();
    evaluations();
    const long warm = ThreadPageFaults();
    evaluations();
    const long steady = ThreadPageFaults() - warm;
    std::this_thread::sleep_for(1500ms);
    const long before = ThreadPageFaults();
    evaluations();
    const long afterQuiet = ThreadPageFaults() - before;
    // Given back, the pages of one collection's garbage (about 150) fault in again.
    EXPECT_LT(afterQuiet, steady + 64) << "faults in as many evaluations before the pause: " << steady;
  }).join();
}

}  // namespace
}  // namespace quelta::jsvm
