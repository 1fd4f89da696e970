// Copying and pasting nodes as definition JSON: the copied nodes with the
// connections among them ({mode, nodes, connections}), read back into any
// task or graph flow with fresh ids and names, and the connections and inputs
// among the pasted nodes pointed at their new ids. The text is what goes to
// the system clipboard; the last copy is also kept here, so that the toolbar
// buttons work where the page may not read the clipboard.

import { byOrder, freshIds, freshName, inLevelOrder, renumberLevels } from "./definition";
import type { Connection, Definition, FlowNode } from "./definition";

export interface Fragment {
  mode: string;
  nodes: FlowNode[];
  connections: Connection[];
}

let kept = "";

// The text of the last copy in this page ("" none).
export function keptCopy(): string {
  return kept;
}

export function keepCopy(text: string): void {
  kept = text;
}

// The nodes `ids` of `def` (in level and position order for a task flow) and
// the connections that join two of them.
export function copyNodes(def: Definition, ids: Set<string>): Fragment {
  const nodes = def.mode === "task" ? inLevelOrder(def, ids) : def.nodes.filter((n) => ids.has(n.id));
  const connections = (def.connections ?? []).filter((c) => ids.has(c.src_id) && ids.has(c.dst_id));
  return { mode: def.mode, nodes, connections };
}

export function fragmentText(f: Fragment): string {
  return JSON.stringify(f, null, 2);
}

// The fragment in `text` (a copy, or any definition with nodes), or the reason
// it is none.
export function parseFragment(text: string): Fragment | string {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return "The clipboard holds no flow nodes (no JSON)";
  }
  const d = v as Partial<Fragment> | null;
  if (!d || typeof d !== "object" || !Array.isArray(d.nodes) || d.nodes.length === 0) return "The clipboard holds no flow nodes";
  const bad = d.nodes.some((n) => !n || typeof n !== "object" || typeof n.id !== "string" || typeof n.type !== "string");
  if (bad) return "The clipboard's nodes need an id and a type";
  const connections = Array.isArray(d.connections) ? d.connections.filter((c) => c && typeof c.src_id === "string" && typeof c.dst_id === "string") : [];
  return { mode: typeof d.mode === "string" ? d.mode : "", nodes: d.nodes, connections };
}

// Where pasted nodes go: a graph's nodes are centred on `at` (the middle of
// the view), or moved by `offset` from where they were (a duplicate); a task
// flow's nodes are appended to the level `levelId` (the last level when it
// names none).
export interface Placement {
  at?: { x: number; y: number };
  offset?: { x: number; y: number };
  levelId?: string;
}

// The definition with the fragment's nodes added, and their new ids; the same
// definition and no ids when the flow takes no nodes (a web flow, a task flow
// without levels).
export function pasteFragment(def: Definition, f: Fragment, place: Placement): { def: Definition; ids: string[] } {
  if (def.mode !== "graph" && def.mode !== "task") return { def, ids: [] };
  const levels = [...(def.task_levels ?? [])].sort(byOrder);
  const levelId = def.mode === "task" ? (levels.find((l) => l.id === place.levelId) ?? levels.at(-1))?.id : undefined;
  if (def.mode === "task" && !levelId) return { def, ids: [] };

  const nodeId = freshIds(def.nodes.map((n) => n.id));
  const takenNames = new Set(def.nodes.map((n) => n.name));
  const newId = new Map<string, string>();
  for (const n of f.nodes) newId.set(n.id, nodeId(n.type.replace(/[^a-zA-Z0-9]/g, "-")));
  const placeAt = graphPlacement(f.nodes, place, def.nodes);
  const pasted = f.nodes.map((n, i): FlowNode => {
    const name = freshName(n.name || n.type, takenNames);
    takenNames.add(name);
    const base = { ...n, id: newId.get(n.id)!, name, config: n.config ?? {} };
    if (def.mode === "graph") {
      const { stack_level_id: _l, stack_level_pos: _p, input_flow: _f, input_node_id: _n, ...rest } = base;
      return { ...rest, pos: placeAt(n, i) };
    }
    // An input among the pasted nodes follows them; one outside stays when
    // this flow has that node.
    const input = n.input_node_id ? (newId.get(n.input_node_id) ?? (def.nodes.some((x) => x.id === n.input_node_id) ? n.input_node_id : "")) : "";
    return { ...base, stack_level_id: levelId, stack_level_pos: 1e6 + i, input_node_id: input, input_flow: !!n.input_flow && !input };
  });

  let next: Definition = { ...def, nodes: [...def.nodes, ...pasted] };
  if (def.mode === "graph") {
    const connectionId = freshIds((def.connections ?? []).map((c) => c.id));
    const joined = f.connections
      .filter((c) => newId.has(c.src_id) && newId.has(c.dst_id))
      .map((c) => ({ ...c, id: connectionId("c"), src_id: newId.get(c.src_id)!, dst_id: newId.get(c.dst_id)! }));
    next = { ...next, connections: [...(def.connections ?? []), ...joined] };
  } else {
    // The pasted nodes follow the level's nodes, in their order.
    next = renumberLevels(next);
  }
  return { def: next, ids: pasted.map((n) => n.id) };
}

// The position of each pasted graph node: its place in the fragment moved
// as a whole (nodes without a position are laid out on a grid), and further
// down and right while a pasted node would lie on one of `existing` (a paste
// where the copy came from).
function graphPlacement(nodes: FlowNode[], place: Placement, existing: FlowNode[]): (n: FlowNode, i: number) => { x: number; y: number } {
  const pos = (n: FlowNode, i: number) => n.pos ?? { x: (i % 4) * 220, y: Math.floor(i / 4) * 140 };
  const all = nodes.map(pos);
  const minX = Math.min(...all.map((p) => p.x));
  const minY = Math.min(...all.map((p) => p.y));
  let dx = place.offset?.x ?? 0;
  let dy = place.offset?.y ?? 0;
  if (place.at) {
    // Centred on the point; a node card is about 180 x 80.
    const maxX = Math.max(...all.map((p) => p.x)) + 180;
    const maxY = Math.max(...all.map((p) => p.y)) + 80;
    dx = place.at.x - (minX + maxX) / 2;
    dy = place.at.y - (minY + maxY) / 2;
  }
  // Positions in cells of 20 px: a node covers another in the same cell.
  const cell = (x: number, y: number) => `${Math.round(x / 20)}:${Math.round(y / 20)}`;
  const taken = new Set(existing.flatMap((n) => (n.pos ? [cell(n.pos.x, n.pos.y)] : [])));
  const covers = () => all.some((p) => taken.has(cell(p.x + dx, p.y + dy)));
  for (let tries = 0; tries < 20 && covers(); tries++) {
    dx += 40;
    dy += 40;
  }
  return (n, i) => {
    const p = pos(n, i);
    return { x: Math.round(p.x + dx), y: Math.round(p.y + dy) };
  };
}
