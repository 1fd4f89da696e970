// The flow editor with large flows, in Debian's chromium against a real
// `quelta server` on loopback (a fresh database on the cluster that
// PGHOST/PGPORT/PGUSER name; run.sh starts one): the time from navigation to a
// 200-node graph flow and to a 50-level task flow drawn in full, the frames of
// a pan across the graph canvas (the interval between frames and the main
// thread's work per frame), and the main thread's work of pasting 100 nodes
// into the graph and of undoing that, with its own CPU time in that work
// beside it (the thread waits for a core while other processes load the
// machine, which swells the work but not the CPU time). Prints each round and
// the medians.
// With TRACE=DIR the first round's paste and undo are also recorded as
// Chromium performance traces (DIR/paste.json, DIR/undo.json, for the
// browser's performance panel), and their main thread's work is printed by
// kind (scripts, style, layout, paint and the rest), in wall time and in CPU
// time.
//   Env: QUELTA_BIN (the quelta executable), NODES (200), LEVELS (50), ROUNDS (5), TRACE.

import { writeFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser } from "../../tests/browser/browser.mjs";
import { startRealServer } from "../../tests/browser/real_server.mjs";

const quelta = process.env.QUELTA_BIN;
const nodeCount = Number(process.env.NODES ?? 200);
const levelCount = Number(process.env.LEVELS ?? 50);
const rounds = Number(process.env.ROUNDS ?? 5);
const traceDir = process.env.TRACE;
if (!quelta) throw new Error("QUELTA_BIN must name the quelta executable");

const script = (i) => ({ code: `$out = {step: ${i}, last: $in};` });

// A chain of script nodes on a grid of 10 columns.
function graphFlow() {
  const nodes = Array.from({ length: nodeCount }, (_, i) => ({
    id: `n${i}`, type: "javascript", version: "0", name: `node ${i}`,
    pos: { x: (i % 10) * 260, y: Math.floor(i / 10) * 160 }, config: script(i),
  }));
  const connections = nodes.slice(1).map((n, i) => ({ id: `c${i}`, src_id: `n${i}`, src_key: "out", dst_id: n.id, dst_key: "in" }));
  return { name: `Graph of ${nodeCount}`, mode: "graph", nodes, connections };
}

// Levels of two nodes each, every node taking the output of the one before.
function taskFlow() {
  const task_levels = Array.from({ length: levelCount }, (_, i) => ({ id: `l${i}`, order: i + 1, name: `level ${i + 1}` }));
  const nodes = task_levels.flatMap((l, i) =>
    [0, 1].map((k) => {
      const n = i * 2 + k;
      return {
        id: `t${n}`, type: "javascript", version: "0", name: `node ${n}`, stack_level_id: l.id, stack_level_pos: k + 1,
        ...(n === 0 ? { input_flow: true } : { input_node_id: `t${n - 1}` }), config: script(n),
      };
    }),
  );
  return { name: `Task of ${levelCount} levels`, mode: "task", task_levels, nodes };
}

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function percentile(list, p) {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * p))];
}

// The trace events of what `act` sets off, recorded through `cdp`.
async function traced(cdp, act) {
  const events = [];
  const collect = (e) => events.push(...e.value);
  cdp.on("Tracing.dataCollected", collect);
  await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline,v8.execute,blink.user_timing", transferMode: "ReportEvents" });
  await act();
  const done = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.end");
  await done;
  cdp.off("Tracing.dataCollected", collect);
  return events;
}

// The kind of work a trace event of the renderer's main thread stands for.
const KINDS = {
  FunctionCall: "script", EvaluateScript: "script", "v8.callFunction": "script", TimerFire: "script", FireAnimationFrame: "script", EventDispatch: "script", RunMicrotasks: "script",
  UpdateLayoutTree: "style", RecalculateStyles: "style", Layout: "layout", PrePaint: "paint", Paint: "paint", Layerize: "paint", UpdateLayer: "paint", CompositeLayers: "paint", Commit: "paint",
  MajorGC: "gc", MinorGC: "gc", "V8.GC_SCAVENGER": "gc",
};

// Milliseconds of the main thread's work in `events` by kind: the outermost
// event of each kind counts, style, layout, paint and collection that scripts
// set off count as such (not as script), and the rest of each task is
// "other". `time` is "dur", the events' wall time, or "tdur", the thread's
// CPU time in them. The page's main thread is the renderer's main thread that
// worked most (the browser's blank first page has one too).
function workByKind(events, time) {
  const mains = new Set(events.filter((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const busy = new Map();
  for (const e of events) {
    const t = `${e.pid}:${e.tid}`;
    if (e.name === "RunTask" && e.dur && mains.has(t)) busy.set(t, (busy.get(t) ?? 0) + e.dur);
  }
  const main = [...busy].sort((a, b) => b[1] - a[1])[0]?.[0];
  const mine = events.filter((e) => `${e.pid}:${e.tid}` === main && e.ph === "X" && e.dur);
  mine.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const sums = { script: 0, style: 0, layout: 0, paint: 0, gc: 0, other: 0 };
  let taskEnd = -1;
  const ends = {};
  for (const e of mine) {
    if (e.name === "RunTask") {
      if (e.ts >= taskEnd) {
        taskEnd = e.ts + e.dur;
        sums.other += e[time] ?? 0;
      }
      continue;
    }
    const kind = KINDS[e.name];
    if (!kind || e.ts >= taskEnd || e.ts < (ends[kind] ?? -1)) continue;
    ends[kind] = e.ts + e.dur;
    const t = e[time] ?? 0;
    sums[kind] += t;
    sums.other -= t;
    if (kind !== "script" && e.ts < (ends.script ?? -1)) {
      sums.script -= t;
      sums.other += t;
    }
  }
  const total = Object.values(sums).reduce((a, b) => a + b, 0);
  return `${Object.entries(sums).map(([k, us]) => `${k} ${(us / 1000).toFixed(0)}`).join(", ")}; total ${(total / 1000).toFixed(0)}`;
}

const server = await startRealServer({ quelta });
const browser = await launchBrowser();
try {
  const ids = {};
  for (const def of [graphFlow(), taskFlow()]) {
    const r = await server.api("POST", "/api/admin/flow", { name: def.name, definition: def });
    if (r.status !== 201) throw new Error(`create ${def.name}: ${r.status} ${JSON.stringify(r.body)}`);
    ids[def.mode] = r.body.id;
  }
  const { token } = await fetch(`${server.adminUrl}/api/public/authenticate`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: server.username, password: server.password }),
  }).then((r) => r.json());

  // Navigation to the flow drawn in full (performance.now() counts from the
  // navigation's start); the page is left open.
  async function open(mode, selector, count) {
    const page = await browser.context.newPage();
    await page.goto(`${server.adminUrl}/favicon.ico`);
    await page.evaluate((t) => localStorage.setItem("qlttoken", t), token);
    await page.goto(`${server.adminUrl}/#/flows/${ids[mode]}/view`);
    const ms = await page.waitForFunction(
      ([sel, n]) => document.querySelectorAll(sel).length === n && performance.now(),
      [selector, count],
      { polling: "raf", timeout: 60_000 },
    );
    return { page, ms: await ms.jsonValue() };
  }

  // A drag across the empty edge of the canvas, 120 mouse steps; frame
  // intervals from requestAnimationFrame, main-thread work from the browser's
  // task duration over the same time.
  async function pan(page) {
    const pane = page.locator(".react-flow__pane");
    const box = await pane.boundingBox();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const taskTime = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
    await page.evaluate(() => {
      window.__frames = [];
      const tick = (t) => {
        window.__frames.push(t);
        if (window.__framing) requestAnimationFrame(tick);
      };
      window.__framing = true;
      requestAnimationFrame(tick);
    });
    const before = await taskTime();
    await page.mouse.move(box.x + 6, box.y + 6);
    await page.mouse.down();
    for (let i = 1; i <= 120; i++) await page.mouse.move(box.x + 6 + i * 3, box.y + 6 + i * 2);
    await page.mouse.up();
    const work = (await taskTime()) - before;
    const frames = await page.evaluate(() => {
      window.__framing = false;
      return window.__frames;
    });
    await cdp.detach();
    const gaps = frames.slice(1).map((t, i) => t - frames[i]);
    return { frames: gaps.length, interval: median(gaps), p95: percentile(gaps, 0.95), work: (work * 1000) / Math.max(1, gaps.length) };
  }

  // Pastes 100 nodes (a chain, as definition JSON in a paste event) into the
  // open graph, then undoes it with Ctrl+Z: the main thread's work of each,
  // from the event to the canvas showing the nodes (or no longer).
  const pasted = 100;
  const fragment = JSON.stringify({
    mode: "graph",
    nodes: Array.from({ length: pasted }, (_, i) => ({
      id: `p${i}`, type: "javascript", version: "0", name: `pasted ${i}`, pos: { x: (i % 10) * 260, y: Math.floor(i / 10) * 160 }, config: script(i),
    })),
    connections: Array.from({ length: pasted - 1 }, (_, i) => ({ id: `pc${i}`, src_id: `p${i}`, src_key: "out", dst_id: `p${i + 1}`, dst_key: "in" })),
  });
  async function pasteAndUndo(page, trace) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    // The main thread's time in tasks (wall) and its own CPU time, in s.
    const times = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      const value = (name) => metrics.find((m) => m.name === name).value;
      return { work: value("TaskDuration"), cpu: value("ThreadTime") };
    };
    const drawn = (n) => page.waitForFunction((k) => document.querySelectorAll(".react-flow__node").length === k, n, { polling: "raf", timeout: 60_000 });
    await page.locator(".react-flow__pane").click({ position: { x: 5, y: 5 } });
    // The main thread's work and CPU time of `act` in ms, traced into
    // DIR/name.json with TRACE.
    const measure = async (name, act) => {
      const before = await times();
      if (!trace) await act();
      else {
        const events = await traced(cdp, act);
        writeFileSync(path.join(traceDir, `${name}.json`), JSON.stringify({ traceEvents: events }));
        console.log(`${name}, main-thread work by kind (ms): ${workByKind(events, "dur")}`);
        console.log(`${name}, main thread's CPU time by kind (ms): ${workByKind(events, "tdur")}`);
      }
      const after = await times();
      return { work: (after.work - before.work) * 1000, cpu: (after.cpu - before.cpu) * 1000 };
    };
    const paste = await measure("paste", async () => {
      await page.evaluate((text) => {
        const data = new DataTransfer();
        data.setData("text/plain", text);
        document.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, fragment);
      await drawn(nodeCount + pasted);
    });
    const undo = await measure("undo", async () => {
      await page.keyboard.press("Control+z");
      await drawn(nodeCount);
    });
    await cdp.detach();
    return { paste, undo };
  }

  const graphTimes = [], taskTimes = [], pans = [], edits = [];
  for (let round = 0; round < rounds; round++) {
    const g = await open("graph", ".react-flow__node", nodeCount);
    graphTimes.push(g.ms);
    pans.push(await pan(g.page));
    edits.push(await pasteAndUndo(g.page, traceDir && round === 0));
    await g.page.close();
    const t = await open("task", ".node-card", levelCount * 2);
    taskTimes.push(t.ms);
    await t.page.close();
  }
  const f = (list) => list.map((t) => t.toFixed(0)).join(" ");
  console.log(`graph flow of ${nodeCount} nodes, navigation to drawn (ms): ${f(graphTimes)}; median ${median(graphTimes).toFixed(0)} (goal <= 1000)`);
  console.log(`task flow of ${levelCount} levels, navigation to drawn (ms): ${f(taskTimes)}; median ${median(taskTimes).toFixed(0)} (goal <= 1000)`);
  for (const p of pans) {
    console.log(`pan: ${p.frames} frames, interval median ${p.interval.toFixed(1)} ms, p95 ${p.p95.toFixed(1)} ms, main-thread work ${p.work.toFixed(1)} ms a frame`);
  }
  console.log(`pan frame interval median ${median(pans.map((p) => p.interval)).toFixed(1)} ms, work a frame ${median(pans.map((p) => p.work)).toFixed(1)} ms (goal <= 16)`);
  for (const [what, key] of [[`paste of ${pasted} nodes`, "paste"], ["undo of the paste", "undo"]]) {
    const work = edits.map((e) => e[key].work);
    const cpu = edits.map((e) => e[key].cpu);
    console.log(`${what}, main-thread work (ms): ${f(work)}; median ${median(work).toFixed(0)} (goal <= 100)`);
    console.log(`${what}, main thread's CPU time (ms): ${f(cpu)}; median ${median(cpu).toFixed(0)}`);
  }
} finally {
  await browser.close();
  await server.stop();
}
