import * as acorn from "acorn";
import { describe, expect, it } from "vitest";
import { CODE_PALETTES } from "./code_theme";
import type { Definition } from "./definition";
import type { Catalogue } from "./nodespec";
import { failingNode, runFailure } from "./run_failure";
import { scriptIssues, syntaxProblem } from "./script_check";

const def = (nodes: Partial<Definition["nodes"][number]>[]): Definition =>
  ({ name: "f", mode: "graph", nodes: nodes.map((n) => ({ type: "javascript", version: "0", config: {}, ...n })) }) as Definition;

describe("script syntax", () => {
  it.each([
    ["$out = $in;", null],
    ["return $in;", null], // a top-level return is allowed, as the node runs it
    ["const x = await f();", null],
    ["$out = {a: 1", 1],
    ["let a = 1;\nlet = = 2;", 2],
  ])("%j -> error on line %s", (code, line) => {
    expect(syntaxProblem(acorn, code)?.line ?? null).toBe(line);
  });

  it("names the node and field of each script that does not parse", () => {
    const catalogue = {
      javascript: { fields: { code: { key: "code", name: "Code", ui_type: "javascript", order: 1 } } },
      "json-set": { fields: { value: { key: "value", name: "Value", ui_type: "json", order: 1 } } },
    } as unknown as Catalogue;
    const d = def([
      { id: "ok", name: "fine", config: { code: "$out = 1;" } },
      { id: "bad", name: "broken", config: { code: "$out = (" } },
      { id: "json", name: "not js", type: "json-set", config: { value: "$out = (" } },
    ]);
    const issues = scriptIssues(acorn, d, catalogue);
    expect(issues).toHaveLength(1);
    expect(issues[0].target).toEqual({ kind: "node", id: "bad" });
    expect(issues[0].text).toMatch(/^Node broken: Code has a syntax error at line 1, column 9: Unexpected token/);
    // An edit makes a new object of the node it changes, checked afresh; the
    // definition before it keeps its finding.
    const fixed = { ...d, nodes: d.nodes.map((n) => (n.id === "bad" ? { ...n, config: { code: "$out = 2;" } } : n)) };
    expect(scriptIssues(acorn, fixed, catalogue)).toEqual([]);
    expect(scriptIssues(acorn, d, catalogue)).toEqual(issues);
    // A copy of the broken node (a paste: same code, parsed once) is named
    // for itself.
    const pasted = { ...d, nodes: [...d.nodes, { ...d.nodes[1], id: "bad-2", name: "broken 2" }] };
    expect(scriptIssues(acorn, pasted, catalogue).map((i) => [i.target?.id, i.text.split(":")[0]])).toEqual([
      ["bad", "Node broken"],
      ["bad-2", "Node broken 2"],
    ]);
  });
});

describe("failing node of a run", () => {
  const d = def([
    { id: "compose-0001", name: "compose" },
    { id: "compose-0002", name: "compose" },
    { id: "x", name: "short" },
  ]);
  it.each([
    ["node execution failed: node(compose-|javascript|'compose'): ! ReferenceError", "compose-0001"],
    ["task level run error:     failed: node(?|javascript|'short'): ! boom", "x"],
    // A subflow's node named after this flow's node: the first one of this flow wins.
    ["node execution failed: node(compose-|javascript|'compose'): ! subflow failed: node(abcdefgh|http|'get')", "compose-0001"],
    ["node execution failed: node(zzzzzzzz|javascript|'compose'): ! x", null],
    ["required variable not available: k", null],
  ])("%s -> %s", (text, want) => {
    expect(failingNode(text, d)).toBe(want);
  });

  it("takes the first envelope out of a node's error port when the run itself went on", () => {
    const trace = [
      { meta: { src_node_id: "x", src_node_key: "out" }, data: {} },
      { meta: { src_node_id: "elsewhere", src_node_key: "error" }, data: { error: "not this flow's" } },
      { meta: { src_node_id: "compose-0002", src_node_key: "error" }, data: { error: "[codeError] boom" } },
      { meta: { src_node_id: "x", src_node_key: "error" }, data: { error: "later" } },
    ];
    expect(runFailure("", trace, d)).toEqual({ nodeId: "compose-0002", message: "[codeError] boom" });
    expect(runFailure("", trace.slice(0, 2), d)).toBeNull();
    // An engine failure that names a node comes first.
    expect(runFailure("failed: node(?|javascript|'short'): ! x", trace, d)).toEqual({ nodeId: "x", message: "" });
  });
});

// WCAG relative luminance and contrast ratio.
function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a: string, b: string) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

describe("code colours", () => {
  it("every token colour reads at 4.5:1 or more on its theme's background", () => {
    for (const [theme, p] of Object.entries(CODE_PALETTES)) {
      for (const [kind, colour] of Object.entries(p.tokens)) {
        expect(contrast(colour, p.background), `${theme} ${kind}`).toBeGreaterThanOrEqual(4.5);
      }
    }
  });
});

describe("placing a new node in view", () => {
  it("takes the view's centre, then the nearest free cells without covering a node", async () => {
    const { placeInView, setViewCentre } = await import("./canvas_view");
    setViewCentre(() => ({ x: 1000, y: 500 }));
    const placed: { x: number; y: number }[] = [];
    for (let i = 0; i < 9; i++) placed.push(placeInView(placed));
    setViewCentre(null);
    expect(placed[0]).toEqual({ x: 890, y: 435 });
    for (const [i, p] of placed.entries()) {
      for (const q of placed.slice(0, i)) expect(Math.abs(p.x - q.x) >= 200 || Math.abs(p.y - q.y) >= 110).toBe(true);
      // All within a ring of cells around the centre: in view at a zoom of 1 on a 800 x 500 pane.
      expect(Math.abs(p.x + 110 - 1000)).toBeLessThanOrEqual(440);
      expect(Math.abs(p.y + 65 - 500)).toBeLessThanOrEqual(260);
    }
  });
});
