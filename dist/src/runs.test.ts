import { describe, expect, it } from "vitest";
import { durationText, failedNode, runsPath, whyNoTestRun, NO_FILTERS } from "./runs";
import type { RunDetail } from "./runs";
import { normalise } from "./editor/definition";

const def = normalise({
  name: "hooked",
  mode: "task",
  nodes: [
    { id: "0123456789ab", type: "javascript", version: "0", name: "check", config: {} },
    { id: "fedcba987654", type: "javascript", version: "0", name: "send", config: {} },
  ],
});

function run(over: Partial<RunDetail>): RunDetail {
  return {
    id: "r1", flow_id: "f1", flow_name: "hooked", revision: 2, source: "webhook", webhook_key: "in", link_key: null, trigger_id: null,
    event_id: null, started_at: "2026-12-17T10:00:00Z", duration_ms: 12, status: "ok", status_message: null, http_status: 200,
    failed_node_id: null, error: null, stats: null, input: { body: {} }, output: null, trace: null, data_cut: false, definition: null,
    ...over,
  };
}

describe("runsPath", () => {
  it("asks for the filters that are set, times in UTC, and the page", () => {
    expect(runsPath(NO_FILTERS, 1)).toBe("/api/admin/runs?page=1&limit=50");
    const from = new Date(2026, 11, 17, 9, 30).toISOString();
    const path = runsPath({ flow: "a b", status: "error", source: "webhook", from: "2026-12-17T09:30", to: "" }, 3, 20);
    expect(path).toBe(`/api/admin/runs?flow=a%20b&status=error&source=webhook&from=${encodeURIComponent(from)}&page=3&limit=20`);
    // A half-typed time limits nothing rather than sending a bad value.
    expect(runsPath({ ...NO_FILTERS, to: "2026-13-45T99:99" }, 1)).toBe("/api/admin/runs?page=1&limit=50");
  });
});

describe("durationText", () => {
  it.each([
    [null, ""],
    [-1, ""],
    [0, "0 ms"],
    [999.4, "999 ms"],
    [1000, "1 s"],
    [1250, "1.3 s"],
    [59_940, "59.9 s"],
    [185_000, "3 min 5 s"],
  ])("%s ms reads %j", (ms, text) => expect(durationText(ms)).toBe(text));
});

describe("failedNode", () => {
  it("takes the recorded node, else the one the error names in the definition that ran", () => {
    expect(failedNode(run({ status: "error", failed_node_id: "elsewhere" }), def)).toBe("elsewhere");
    const named = run({ status: "error", error: "flow(f1): node(fedcba98|javascript|'send'): ! boom" });
    expect(failedNode(named, def)).toBe("fedcba987654");
    expect(failedNode(named, null)).toBe("");
    expect(failedNode(run({ error: "node(fedcba98|javascript|'send')" }), def)).toBe("");
  });
});

describe("whyNoTestRun", () => {
  it("opens a whole recorded input, and says why not otherwise", () => {
    expect(whyNoTestRun(run({}), def)).toBe("");
    expect(whyNoTestRun(run({ input: "a string input", data_cut: false }), def)).toBe("");
    expect(whyNoTestRun(run({ input: null }), def)).toMatch(/No input was recorded/);
    expect(whyNoTestRun(run({ input: '{"body": {"text": "aaaa', data_cut: true }), def)).toMatch(/cut/);
    // Only the output was cut: the input is whole.
    expect(whyNoTestRun(run({ output: "[1, 2,", data_cut: true }), def)).toBe("");
    expect(whyNoTestRun(run({}), { ...def, mode: "web" })).toMatch(/web flow/);
  });
});
