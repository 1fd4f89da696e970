import { describe, expect, it } from "vitest";
import { copyNodes, fragmentText, parseFragment, pasteFragment } from "./clipboard";
import type { Fragment } from "./clipboard";
import { levelNodes } from "./definition";
import type { Definition, FlowNode } from "./definition";

const gnode = (id: string, x: number, y: number): FlowNode => ({ id, type: "javascript", version: "0", name: id, config: { code: id }, pos: { x, y } });

// a -> b -> c, and a -> c.
const graph = (): Definition => ({
  name: "g",
  mode: "graph",
  nodes: [gnode("a", 0, 0), gnode("b", 200, 0), gnode("c", 400, 100)],
  connections: [
    { id: "c1", src_id: "a", src_key: "out", dst_id: "b", dst_key: "in" },
    { id: "c2", src_id: "b", src_key: "out", dst_id: "c", dst_key: "in" },
    { id: "c3", src_id: "a", src_key: "out", dst_id: "c", dst_key: "in" },
  ],
});

const tnode = (id: string, level: string, pos: number, extra: Partial<FlowNode> = {}): FlowNode => ({
  id, type: "javascript", version: "0", name: id, config: {}, stack_level_id: level, stack_level_pos: pos, ...extra,
});

const task = (): Definition => ({
  name: "t",
  mode: "task",
  task_levels: [
    { id: "l2", order: 2, name: "two" },
    { id: "l1", order: 1, name: "one" },
  ],
  nodes: [tnode("c", "l2", 1, { input_node_id: "b" }), tnode("a", "l1", 1, { input_flow: true }), tnode("b", "l1", 2, { input_node_id: "a" })],
});

// The fragment as it goes through the clipboard's text.
const viaText = (f: Fragment) => parseFragment(fragmentText(f)) as Fragment;

describe("copy and paste of nodes", () => {
  it("pastes graph nodes with fresh ids and names and only the connections among them, centred on the view", () => {
    const d = graph();
    const f = viaText(copyNodes(d, new Set(["b", "c"])));
    expect(f.connections.map((c) => c.id)).toEqual(["c2"]);
    const { def: next, ids } = pasteFragment(d, f, { at: { x: 1000, y: 1000 } });
    expect(ids).toEqual(["javascript-1", "javascript-2"]);
    const pasted = next.nodes.slice(3);
    expect(pasted.map((n) => [n.name, n.config.code])).toEqual([["b 2", "b"], ["c 2", "c"]]);
    // The pair keeps its shape; its box (with a card's size) is centred on the point.
    expect(pasted.map((n) => n.pos)).toEqual([{ x: 810, y: 910 }, { x: 1010, y: 1010 }]);
    expect(next.connections!.slice(3)).toEqual([{ id: "c-1", src_id: "javascript-1", src_key: "out", dst_id: "javascript-2", dst_key: "in" }]);
    expect(next.nodes.slice(0, 3)).toEqual(d.nodes);
    // Pasted where the copy came from, the copies move off the originals.
    expect(pasteFragment(d, f, { at: { x: 390, y: 90 } }).def.nodes.slice(3).map((n) => n.pos)).toEqual([{ x: 240, y: 40 }, { x: 440, y: 140 }]);
    // A duplicate moves by the offset; pasting twice gives new ids again.
    const again = pasteFragment(next, f, { offset: { x: 40, y: 40 } });
    expect(again.ids).toEqual(["javascript-3", "javascript-4"]);
    expect(again.def.nodes.at(-2)!.pos).toEqual({ x: 240, y: 40 });
    expect(again.def.connections!.at(-1)!.id).toBe("c-2");
  });

  it("appends task nodes to the chosen level in their order, inputs following the pasted nodes", () => {
    const d = task();
    // Copied in level order, then position, whatever the order of the list.
    const f = viaText(copyNodes(d, new Set(["c", "b"])));
    expect(f.nodes.map((n) => n.id)).toEqual(["b", "c"]);
    const { def: next, ids } = pasteFragment(d, f, { levelId: "l2" });
    expect(levelNodes(next, "l2").map((n) => [n.id, n.stack_level_pos, n.input_node_id])).toEqual([
      ["c", 1, "b"],
      // b's input "a" is in this flow and stays; c takes the pasted b.
      [ids[0], 2, "a"],
      [ids[1], 3, ids[0]],
    ]);
    // Into another flow: an input it lacks is cleared; no level named, the last one.
    const other: Definition = { name: "o", mode: "task", task_levels: [{ id: "x", order: 1, name: "x" }, { id: "y", order: 2, name: "y" }], nodes: [] };
    const into = pasteFragment(other, f, {});
    expect(into.def.nodes.map((n) => [n.stack_level_id, n.input_node_id, n.input_flow])).toEqual([
      ["y", "", false],
      ["y", ids[0].replace(/\d+$/, "1"), false],
    ]);
  });

  it("pastes task nodes into a graph without their level members, and nothing into a web flow", () => {
    const f = copyNodes(task(), new Set(["a", "b"]));
    const { def: next } = pasteFragment(graph(), f, {});
    const pasted = next.nodes.slice(3);
    // On a grid, moved off node a at 0, 0.
    expect(pasted.map((n) => [n.stack_level_id, n.input_flow, n.input_node_id, n.pos])).toEqual([
      [undefined, undefined, undefined, { x: 40, y: 40 }],
      [undefined, undefined, undefined, { x: 260, y: 40 }],
    ]);
    const web: Definition = { name: "w", mode: "web", nodes: [] };
    expect(pasteFragment(web, f, {})).toEqual({ def: web, ids: [] });
    const noLevels: Definition = { name: "t", mode: "task", nodes: [] };
    expect(pasteFragment(noLevels, f, {}).ids).toEqual([]);
  });

  it.each([
    ["not json", "The clipboard holds no flow nodes (no JSON)"],
    ['{"nodes": []}', "The clipboard holds no flow nodes"],
    ['{"name": "x"}', "The clipboard holds no flow nodes"],
    ['[{"id": "a"}]', "The clipboard holds no flow nodes"],
    ['{"nodes": [{"id": "a"}]}', "The clipboard's nodes need an id and a type"],
  ])("refuses clipboard text %s", (text, why) => {
    expect(parseFragment(text)).toBe(why);
  });

  it("reads a whole definition from the clipboard, keeping its well-formed connections", () => {
    const f = parseFragment(JSON.stringify({ ...graph(), connections: [...graph().connections!, { id: "bad" }] })) as Fragment;
    expect([f.mode, f.nodes.length, f.connections.length]).toEqual(["graph", 3, 3]);
  });
});
