// Everyday JavaScript through the javascript node and the condition node:
// each row leaves its answer in $data.r, directly or from a promise job.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/nodes/testing/node_harness.h"
#include "pkg/nodes/x_javascript/node.h"
#include "pkg/nodes/x_javascript_condition/node.h"

namespace quelta::nodes::x_javascript {
namespace {

// One table entry, run unchanged by the javascript node and with a line appended by the condition
// node. The members point at string literals, which live as long as the program, so rows need no
// cleanup and threads can read them without copies.
struct Row {
  const char* name;
  // The script has to assign $data.r itself, since the tests read that store key and not the value
  // of the last expression.
  const char* code;
  const char* r;  // the JSON of $data.r afterwards
};

// Some answers come from conversions. In the typed arrays row, 300 stored in a Uint8Array keeps
// 300 - 256 = 44, and doubling the part after index 0, [2,44], gives [4,88]. In the Date row,
// Date.UTC counts months from 0, so (2024, 1, 30) means 30 February, which rolls over the 29 days
// of that leap year to 1 March.
const std::vector<Row>& Rows() {
  // C++ lets only one thread initialize a function-local static, so the worker threads below may
  // all call Rows(), and nothing changes the table afterwards. The generators row shows how an
  // answer builds up: next() stops at yield 1, next(2) makes x 2 and yields it from [x, 3], the
  // spread takes the 3 and drops the returned 4, and a further next() reports done, which gives
  // [1,2,3,true].
  static const std::vector<Row> rows = {
      {"promise combinators", R"js(
        Promise.all([1, Promise.resolve(2)]).then(async all => {
          const settled = await Promise.allSettled([Promise.reject(new Error('no')), 3]);
          const any = await Promise.any([Promise.reject(1), Promise.resolve('any')]);
          const race = await Promise.race([new Promise(() => {}), 'race']);
          $data.r = [all, settled.map(s => s.status), any, race];
        }))js",
       R"([[1,2],["rejected","fulfilled"],"any","race"])"},
      {"async functions", R"js(
        const twice = async x => (await x) * 2;
        (async () => { try { await Promise.reject(new Error('caught')) } catch (e) { $data.r = [await twice(21), e.message] } })())js",
       R"([42,"caught"])"},
      {"async generators and for await", R"js(
        async function* count(n) { for (let i = 1; i <= n; i++) yield i }
        (async () => { let sum = 0; for await (const v of count(4)) sum += v;
          const it = count(1); $data.r = [sum, (await it.next()).value, (await it.next()).done] })())js",
       R"([10,1,true])"},
      {"generators", R"js(
        function* g() { const x = yield 1; yield* [x, 3]; return 4 }
        const it = g(); $data.r = [it.next().value, it.next(2).value, ...it, it.next().done])js",
       R"([1,2,3,true])"},
      {"classes with private fields and static blocks", R"js(
        class C { #x = 1; static n; static { C.n = 5 } get x() { return this.#x } #m() { return 2 }
          m() { return this.#m() } static has(o) { return #x in o } }
        class D extends C { constructor() { super(); this.d = super.m() } }
        $data.r = [new C().x, C.n, new D().d, C.has(new D()), C.has({})])js",
       R"([1,5,2,true,false])"},
      {"a getter that throws while the value is converted", R"js(
        try { $data.x = {get bad() { throw new Error('getter') }} } catch (e) { $data.r = e.message })js",
       R"("getter")"},
      {"a cyclic value", R"js(
        const o = {}; o.self = o; try { $data.x = o } catch (e) { $data.r = /cyclic/.test(String(e)) })js",
       "true"},
      {"Proxy and Reflect", R"js(
        const p = new Proxy({a: 1}, {get: (t, k) => (k in t ? t[k] : 'default'), has: () => true});
        $data.r = [p.a, p.zz, 'q' in p, Reflect.ownKeys({x: 1, [Symbol()]: 2}).length, Reflect.apply(Math.max, null, [1, 3])])js",
       R"([1,"default",true,2,3])"},
      {"destructuring and spread", R"js(
        const {a, b: {c = 3} = {}, ...rest} = {a: 1, d: 4, e: 5}; const [x, , y = 9] = [7, 8];
        $data.r = {a, c, rest, x, y, max: Math.max(...[1, 5, 3]), merged: {...{p: 1}, ...{p: 2}}})js",
       R"({"a":1,"c":3,"rest":{"d":4,"e":5},"x":7,"y":9,"max":5,"merged":{"p":2}})"},
      {"optional chaining and nullish", R"js(
        const o = {p: null, n: 0}; $data.r = [o?.p?.q, o.f?.(), o.p ?? 'd', o.n ?? 'd', (o.z ||= 4), o.z])js",
       R"([null,null,"d",0,4,4])"},
      {"tagged templates", R"js(
        const tag = (s, ...v) => s.raw.join('|') + '/' + v.join(','); $data.r = [tag`a${1}b${2}\n`, String.raw`\t`])js",
       R"(["a|b|\\n/1,2","\\t"])"},
      {"RegExp named groups, lookbehind and sticky", R"js(
        const m = /(?<y>\d{4})-(?<m>\d\d)/.exec('on 2024-05'); const s = /a/y; s.lastIndex = 1;
        $data.r = [m.groups.y, m.groups.m, 'price $30'.match(/(?<=\$)\d+/)[0], '2024-05'.replace(/(?<y>\d+)-(?<m>\d+)/, '$<m>/$<y>'),
                   s.test('ba'), s.lastIndex, s.test('ba'), [...'a1b2'.matchAll(/\d/g)].length])js",
       R"(["2024","05","30","05/2024",true,2,false,2])"},
      {"Map, Set and WeakMap", R"js(
        const m = new Map([[1, 'a']]); const s = new Set([1, 1, 2]); const w = new WeakMap(); const k = {}; w.set(k, 3);
        $data.r = [m.get(1), s.size, w.get(k), w.has({}), [...m.keys()], Object.fromEntries(m)])js",
       R"(["a",2,3,false,[1],{"1":"a"}])"},
      {"typed arrays", R"js(
        const t = new Uint8Array([1, 2, 300]); const f = new Float64Array(2); f[0] = 1.5;
        const dv = new DataView(new ArrayBuffer(4)); dv.setInt16(0, -2);
        $data.r = [Array.from(t), f[0], dv.getInt16(0), t.buffer.byteLength, Array.from(t.subarray(1).map(x => x * 2))])js",
       R"([[1,2,44],1.5,-2,3,[4,88]])"},
      {"BigInt", R"js(
        const b = 2n ** 64n; let refused = false; try { $data.x = 1n } catch (e) { refused = true }
        $data.r = [b.toString(), typeof b, BigInt.asUintN(8, 257n).toString(), refused])js",
       R"(["18446744073709551616","bigint","1",true])"},
      {"JSON edge cases", R"js(
        $data.r = [JSON.stringify({a: undefined, b: [undefined, () => 1], c: NaN}), JSON.parse('{"__proto__": 1}').__proto__,
                   JSON.stringify('\uD800'), JSON.stringify({d: new Date(0)}), JSON.parse('[1e400]')[0] === Infinity,
                   JSON.stringify({k: 1}, null, 1)])js",
       R"(["{\"b\":[null,null],\"c\":null}",1,"\"\\ud800\"","{\"d\":\"1970-01-01T00:00:00.000Z\"}",true,"{\n \"k\": 1\n}"])"},
      {"Date with time zones", R"js(
        const d = new Date('2024-03-10T12:00:00Z');
        $data.r = [d.toISOString(), d.getTime(), new Date(Date.UTC(2024, 1, 30)).toISOString().slice(0, 10),
                   d.toLocaleString('en-US', {timeZone: 'America/New_York'}),
                   new Intl.DateTimeFormat('en-GB', {timeZone: 'Asia/Kolkata', timeStyle: 'short'}).format(d), d])js",
       R"(["2024-03-10T12:00:00.000Z",1710072000000,"2024-03-01","3/10/2024, 8:00:00 AM","17:30","2024-03-10T12:00:00.000Z"])"},
      {"Error causes", R"js(
        const e = new Error('outer', {cause: new Error('inner')}); const agg = new AggregateError([new Error('x')], 'many');
        $data.r = [e.message, e.cause.message, e instanceof Error, agg.errors.length, agg.name])js",
       R"(["outer","inner",true,1,"AggregateError"])"},
      // Built-ins a script may meet either work or are absent with a plain ReferenceError.
      {"absent built-ins", R"js(
        const names = ['WeakRef', 'FinalizationRegistry', 'SharedArrayBuffer', 'Atomics', 'structuredClone'];
        $data.r = names.map(n => { try { return typeof eval(n) } catch (e) { return e.name } }))js",
       R"(["ReferenceError","ReferenceError","ReferenceError","ReferenceError","ReferenceError"])"},
      {"Intl", R"js(
        $data.r = [new Intl.NumberFormat('de-DE', {style: 'currency', currency: 'EUR'}).format(3.5),
                   new Intl.PluralRules('en').select(1), (1234567.5).toLocaleString('en-IN'), 'a'.localeCompare('b')])js",
       "[\"3,50\xC2\xA0\xE2\x82\xAC\",\"one\",\"12,34,567.5\",-1]"},
  };
  return rows;
}

// Rows such as the promise combinators assign $data.r only after several awaits, so they pass only
// if pending promise jobs have finished before the store is read.
TEST(EverydayJavascript, ThroughTheJavascriptNode) {
  for (const Row& row : Rows()) {
    // The harness is built inside the loop, so $data.r is read back from the harness that ran this
    // row. No row reads $in, so the input has no part in the answers.
    nodes::testing::NodeHarness h(Json{{"code", row.code}}, Json{{"in", 1}});
    Node node;
    // A script that throws does not make the run fail: RunWithContext returns success and puts the
    // text on "error", so the port check below is what catches it.
    ASSERT_TRUE(h.Run(node)) << row.name;
    // ASSERT leaves the whole test at the first row without exactly one output, which keeps at(0)
    // below within bounds. The EXPECT checks after it let the remaining rows run.
    ASSERT_EQ(h.Outputs->size(), 1u) << row.name;
    // The emitted data goes into the failure message because on the "error" port it carries the
    // script's error text.
    EXPECT_EQ(h.Outputs->at(0).Port, "out") << row.name << ": " << h.Outputs->at(0).Data().dump();
    EXPECT_EQ(h.Engine().StoreData->Get("r"), Json::parse(row.r)) << row.name;
  }
}

// The condition holds (its last statement is `true`) and its promise jobs ran.
TEST(EverydayJavascript, ThroughTheConditionNode) {
  for (const Row& row : Rows()) {
    // The newline keeps the added text out of a line comment at the end of a row, and the
    // semicolon closes a last statement written without one. With enableError off a failed
    // evaluation would emit nothing, and the message explaining it would be lost.
    nodes::testing::NodeHarness h(Json{{"code", std::string(row.code) + "\n;true"}, {"enableError", true}},
                                  Json{{"in", 1}});
    x_javascript_condition::Node node;
    ASSERT_TRUE(h.Run(node)) << row.name;
    // enableFalse stays off, so a condition that does not hold emits nothing and is caught by this
    // count.
    ASSERT_EQ(h.Outputs->size(), 1u) << row.name;
    EXPECT_EQ(h.Outputs->at(0).Port, "true") << row.name << ": " << h.Outputs->at(0).Data().dump();
    EXPECT_EQ(h.Engine().StoreData->Get("r"), Json::parse(row.r)) << row.name;
  }
}

// A promise is not true, whatever it settles to; its jobs run all the same.
TEST(EverydayJavascript, APromiseConditionIsNotTrue) {
  // Each script completes with a promise object. JavaScript treats objects as truthy, so a plain
  // truthiness test would send all three to "true".
  for (const char* code : {"Promise.resolve(true)", "(async () => { $data.ran = true; return true })()",
                           "Promise.resolve().then(() => { $data.ran = true; return true })"}) {
    nodes::testing::NodeHarness h(Json{{"code", code}, {"enableFalse", true}});
    x_javascript_condition::Node node;
    ASSERT_TRUE(h.Run(node)) << code;
    ASSERT_EQ(h.Outputs->size(), 1u) << code;
    EXPECT_EQ(h.Outputs->at(0).Port, "false") << code;
  }
  // An unhandled rejection counts as a failed evaluation and not as a false condition, so its text
  // goes to "error" once enableError is on.
  nodes::testing::NodeHarness h(Json{{"code", "Promise.reject(new Error('late'))"}, {"enableError", true}});
  x_javascript_condition::Node node;
  ASSERT_TRUE(h.Run(node));
  // A substring match, because the node puts "[codeError] " in front of the engine's message.
  EXPECT_THAT(h.Outputs->at(0).Data().at("error").get<std::string>(), ::testing::HasSubstr("Error: late"));
}

// The whole table on several threads at once, rounds after rounds: every
// evaluation gets the answer it gets alone.
TEST(EverydayJavascript, EvaluationsRunningTogetherGetTheirOwnAnswers) {
  // With the 20 rows of the table this makes 6 * 5 * 20 = 600 evaluations.
  constexpr int kThreads = 6, kRounds = 5;
  // One list per thread, all created before the threads start. Each thread appends only to its own
  // element and the outer vector never grows, so no lock is needed.
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; wrong can
    // be captured by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < kRounds; ++round) {
        // Each thread starts at another row, so different scripts overlap.
        for (size_t i = 0; i < Rows().size(); ++i) {
          // The index wraps around the table: thread 5 at i = 18 takes row 23 % 20 = 3. Each
          // thread still visits every row once per round.
          const Row& row = Rows()[(i + t) % Rows().size()];
          nodes::testing::NodeHarness h(Json{{"code", row.code}}, Json{{"in", 1}});
          Node node;
          const bool ran = static_cast<bool>(h.Run(node));
          // The order of the tests matters: the outputs and the store are looked at only after a
          // run that succeeded.
          if (!ran || h.Outputs->size() != 1 || h.Engine().StoreData->Get("r") != Json::parse(row.r)) {
            // A row that fails in several rounds is listed once for each of them, so up to five
            // times.
            wrong[t].push_back(row.name);
          }
        }
      }
    });
  }
  // Joining comes before the lists are read, so the threads' writes are complete and visible here.
  // Destroying a thread that is still joinable would end the program.
  for (auto& th : threads) th.join();
  // On failure the matcher prints the list, which names the rows that went wrong on that thread.
  for (int t = 0; t < kThreads; ++t) EXPECT_THAT(wrong[t], ::testing::IsEmpty()) << "thread " << t;
}

}  // namespace
}  // namespace quelta::nodes::x_javascript
