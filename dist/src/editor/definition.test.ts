import { describe, expect, it } from "vitest";
import { freshId, freshIds, headNodes, levelNodes, moveNode, moveNodes, removeNode, sameJson } from "./definition";
import type { Definition, FlowNode } from "./definition";
import { parseTarget, serverIssue } from "./issues";

const node = (id: string, level: string, pos: number, extra: Partial<FlowNode> = {}): FlowNode => ({
  id, type: "javascript", version: "0", name: id, config: {}, stack_level_id: level, stack_level_pos: pos, ...extra,
});

const task = (): Definition => ({
  name: "t",
  mode: "task",
  task_levels: [
    { id: "l1", order: 1, name: "one" },
    { id: "l2", order: 2, name: "two" },
  ],
  nodes: [node("a", "l1", 1, { input_flow: true }), node("b", "l1", 2, { input_node_id: "a" }), node("c", "l2", 1, { input_node_id: "b" })],
});

const ids = (d: Definition, level: string) => levelNodes(d, level).map((n) => `${n.id}@${n.stack_level_pos}`);

describe("task levels", () => {
  it("moves a node between levels and positions, renumbering both levels", () => {
    const d = moveNode(task(), "a", "l2", 1);
    expect(ids(d, "l1")).toEqual(["b@1"]);
    expect(ids(d, "l2")).toEqual(["c@1", "a@2"]);
    // Within its level, to the front; an index past the end puts it last.
    expect(ids(moveNode(d, "a", "l2", 0), "l2")).toEqual(["a@1", "c@2"]);
    expect(ids(moveNode(task(), "a", "l1", 99), "l1")).toEqual(["b@1", "a@2"]);
  });

  it("moves picked nodes together, in their order, before a node that stays", () => {
    // a, b in l1; c in l2: b and a (picked in any order) go before c.
    const d = moveNodes(task(), new Set(["b", "a"]), "l2", 0);
    expect(ids(d, "l1")).toEqual([]);
    expect(ids(d, "l2")).toEqual(["a@1", "b@2", "c@3"]);
    // Within one level: the index counts the nodes that stay.
    const e = moveNodes(d, new Set(["a", "b"]), "l2", 1);
    expect(ids(e, "l2")).toEqual(["c@1", "a@2", "b@3"]);
  });

  it("removing a node drops what names it: inputs, connections, handlers", () => {
    const d = removeNode(
      {
        ...task(),
        connections: [{ id: "x", src_id: "a", src_key: "out", dst_id: "b", dst_key: "in" }],
        steps: [{ id: "s", order: 1, name: "s", config: {}, blocks: [], handlers: [{ id: "h", mode: "init", type: "node", order: 1, enabled: true, node_id: "a" }] }],
      },
      "a",
    );
    expect(d.nodes.map((n) => n.id)).toEqual(["b", "c"]);
    expect(d.nodes[0]).toMatchObject({ input_node_id: "", stack_level_pos: 1 });
    expect(d.connections).toEqual([]);
    expect(d.steps![0].handlers).toEqual([]);
  });

  it("finds the graph's head nodes: those that no connection enters", () => {
    const d: Definition = {
      ...task(),
      mode: "graph",
      connections: [
        { id: "1", src_id: "a", src_key: "out", dst_id: "b", dst_key: "in" },
        { id: "2", src_id: "b", src_key: "out", dst_id: "c", dst_key: "in" },
      ],
    };
    expect(headNodes(d)).toEqual(["a"]);
    expect(headNodes({ ...d, connections: [...d.connections!, { id: "3", src_id: "c", src_key: "out", dst_id: "a", dst_key: "in" }] })).toEqual([]);
  });
});

describe("issue targets", () => {
  it.each([
    ["node n2", { kind: "node", id: "n2" }],
    ["level l%201", { kind: "level", id: "l 1" }],
    ["step %C3%A9tape%0A", { kind: "step", id: "\u00e9tape\n" }],
    ["none", null],
    ["row r1", null],
    ["node %E0%A4%A", null],
  ])("%s", (header, target) => {
    expect(parseTarget(header)).toEqual(target);
  });

  it("drops the server's prefix from the text it shows and takes the target from the header", () => {
    expect(serverIssue("Validation issue: Stack level one has a duplicate order", "level l1")).toEqual({
      text: "Stack level one has a duplicate order",
      target: { kind: "level", id: "l1" },
    });
    expect(serverIssue("validation issue: Flow name is missing", "none")).toEqual({
      text: "Flow name is missing",
      target: null,
    });
  });

  it("takes a refusal without the header for no validation issue", () => {
    expect(serverIssue("Another flow with this name already exists", null)).toBeNull();
    expect(serverIssue("Validation issue: x", undefined)).toBeNull();
  });
});

describe("fresh ids", () => {
  it("gives the lowest free numbers, one after the other and apart for each prefix", () => {
    const taken = ["a-1", "a-3", "b-2"];
    expect(freshId("a", taken)).toBe("a-2");
    const next = freshIds(taken);
    expect([next("a"), next("a"), next("b"), next("a"), next("b")]).toEqual(["a-2", "a-4", "b-1", "a-5", "b-3"]);
  });
});

describe("sameJson", () => {
  // Each pair against JSON.stringify of both (keys sorted): the answer must
  // be the same.
  const cases: [string, unknown, unknown][] = [
    ["key order", { a: 1, b: { c: [1, 2] } }, { b: { c: [1, 2] }, a: 1 }],
    ["an undefined property", { a: 1, b: undefined }, { a: 1 }],
    ["an undefined property against null", { a: null }, { a: undefined }],
    ["an undefined array item", [1, undefined], [1, null]],
    ["a nested change", { nodes: [{ id: "a", config: { x: 1 } }] }, { nodes: [{ id: "a", config: { x: 2 } }] }],
    ["an extra item", [1, 2], [1, 2, 3]],
    ["an extra key", { a: 1 }, { a: 1, b: 2 }],
    ["a string against a number", { a: "1" }, { a: 1 }],
    ["an array against an object", { a: [] }, { a: {} }],
    ["null against an object", null, {}],
  ];
  const sorted = (v: unknown): string =>
    JSON.stringify(v, (_, x) => (x && typeof x === "object" && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort(([p], [q]) => (p < q ? -1 : 1))) : x));
  it.each(cases)("agrees with the JSON text: %s", (_, a, b) => {
    expect(sameJson(a, b)).toBe(sorted(a) === sorted(b));
    expect(sameJson(b, a)).toBe(sorted(a) === sorted(b));
  });
});
