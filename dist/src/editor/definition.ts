// The flow definition as the editor edits it, and the small operations on it
// that the views share. Members the editor does not know are kept as they are.

import type { JsonObject, WebBlock, WebLayout } from "../../../dist_ui/src/types";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface FlowVar {
  key: string;
  key_ext?: string;
  name?: string;
  description?: string;
  default?: Json;
  required?: boolean;
  internal?: boolean;
}

export interface FlowNode {
  id: string;
  type: string;
  version: string;
  name: string;
  config: JsonObject;
  pos?: { x: number; y: number };
  stack_level_id?: string;
  stack_level_pos?: number;
  input_flow?: boolean;
  input_node_id?: string;
  [member: string]: unknown;
}

export interface TaskLevel {
  id: string;
  order: number;
  name: string;
  description?: string;
  condition?: string;
  disabled?: boolean;
  parallel?: boolean;
  stopOnMatch?: boolean;
}

export interface Connection {
  id: string;
  src_id: string;
  src_key: string;
  dst_id: string;
  dst_key: string;
}

export type HandlerMode = "init" | "next" | "back";
export type HandlerType = "step" | "node" | "flow" | "redirect";

export interface Handler {
  id: string;
  mode: HandlerMode;
  type: HandlerType;
  order: number;
  enabled: boolean;
  condition?: string;
  step_id?: string;
  flow_id?: string;
  node_id?: string;
  redirect?: string;
  immediate?: boolean;
}

export interface StepConfig {
  progress_on?: boolean;
  progress?: number;
  next_label?: string;
  back_label?: string;
}

export interface WebStep {
  id: string;
  order: number;
  name: string;
  config: StepConfig;
  blocks: WebBlock[];
  handlers: Handler[];
}

// The flow's settings: what its live runs record of their data (absent:
// "on_error"), and a web flow's page.
export interface PageConf {
  run_history?: RunHistory;
  web_title?: string;
  web_description?: string;
  web_favicon_uri?: string;
  web_theme?: string;
}

export type RunHistory = "none" | "on_error" | "always";

export interface Definition {
  id?: string;
  name: string;
  description?: string;
  mode: string;
  tags?: string[] | null;
  conf?: PageConf;
  vars?: FlowVar[] | null;
  nodes: FlowNode[];
  task_levels?: TaskLevel[] | null;
  connections?: Connection[] | null;
  steps?: WebStep[] | null;
  layout?: WebLayout;
  [member: string]: unknown;
}

// A definition as read from the server, with the lists the editor works on
// present (an absent list reads as empty).
export function normalise(raw: unknown): Definition {
  const d = (raw && typeof raw === "object" ? raw : {}) as Definition;
  return {
    ...d,
    name: d.name ?? "",
    mode: d.mode ?? "",
    nodes: (d.nodes ?? []).map((n) => ({ ...n, config: n.config ?? {} })),
  };
}

// Whether `a` and `b` write the same JSON but for the order of object keys
// (a property whose value is undefined counts as absent, an undefined array
// item as null, as JSON.stringify has them). Parts the two share are equal
// at once, so telling an edited definition from the saved one looks at the
// parts the edits made new, not at every node.
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null || Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const list = b as unknown[];
    return a.length === list.length && a.every((v, i) => sameJson(v ?? null, list[i] ?? null));
  }
  const [x, y] = [a as Record<string, unknown>, b as Record<string, unknown>];
  const present = (o: Record<string, unknown>) => Object.keys(o).filter((k) => o[k] !== undefined);
  const keys = present(x);
  return keys.length === present(y).length && keys.every((k) => sameJson(x[k], y[k]));
}

// An id not yet used among `taken`: the prefix and the lowest free number.
export function freshId(prefix: string, taken: Iterable<string>): string {
  return freshIds(taken)(prefix);
}

// Fresh ids one after the other (a paste of many nodes): each call gives the
// prefix and the lowest number free in `taken` and above the numbers this
// maker gave before, so a hundred ids cost a hundred lookups, not thousands.
export function freshIds(taken: Iterable<string>): (prefix: string) => string {
  const used = taken instanceof Set ? taken : new Set(taken);
  const next = new Map<string, number>();
  return (prefix) => {
    let i = next.get(prefix) ?? 1;
    while (used.has(`${prefix}-${i}`)) i++;
    next.set(prefix, i + 1);
    return `${prefix}-${i}`;
  };
}

// A node name not yet used: the given name, else with a number after it.
export function freshName(name: string, taken: Iterable<string>): string {
  const used = taken instanceof Set ? taken : new Set(taken);
  if (!used.has(name)) return name;
  for (let i = 2; ; i++) {
    const n = `${name} ${i}`;
    if (!used.has(n)) return n;
  }
}

export function byOrder<T extends { order: number }>(a: T, b: T): number {
  return (a.order ?? 0) - (b.order ?? 0);
}

// The level's nodes by position.
export function levelNodes(def: Definition, levelId: string): FlowNode[] {
  return def.nodes
    .filter((n) => n.stack_level_id === levelId)
    .sort((a, b) => (a.stack_level_pos ?? 0) - (b.stack_level_pos ?? 0));
}

// Renumbers the positions of each level's nodes 1, 2, … in their current order.
export function renumberLevels(def: Definition): Definition {
  const nodes = def.nodes.map((n) => ({ ...n }));
  const byLevel = new Map<string, FlowNode[]>();
  for (const n of nodes) {
    if (!n.stack_level_id) continue;
    byLevel.set(n.stack_level_id, [...(byLevel.get(n.stack_level_id) ?? []), n]);
  }
  for (const list of byLevel.values()) {
    list.sort((a, b) => (a.stack_level_pos ?? 0) - (b.stack_level_pos ?? 0)).forEach((n, i) => (n.stack_level_pos = i + 1));
  }
  return { ...def, nodes };
}

// Moves a node to `levelId` before the node at `index` of that level (or at
// its end), renumbering the positions.
export function moveNode(def: Definition, nodeId: string, levelId: string, index: number): Definition {
  return moveNodes(def, new Set([nodeId]), levelId, index);
}

// The nodes `ids` in level order, then position order within a level.
export function inLevelOrder(def: Definition, ids: Set<string>): FlowNode[] {
  const order = new Map([...(def.task_levels ?? [])].sort(byOrder).map((l, i) => [l.id, i]));
  const rank = (n: FlowNode) => (order.get(n.stack_level_id ?? "") ?? 1e9) * 1e6 + (n.stack_level_pos ?? 0);
  return def.nodes.filter((n) => ids.has(n.id)).sort((a, b) => rank(a) - rank(b));
}

// Moves the nodes `ids` (in their order in the levels) together to
// `levelId`, before the node at `index` among the level's other nodes (or at
// its end), renumbering the positions; the same definition when none exists.
export function moveNodes(def: Definition, ids: Set<string>, levelId: string, index: number): Definition {
  const moving = inLevelOrder(def, ids);
  if (moving.length === 0) return def;
  const others = levelNodes(def, levelId).filter((n) => !ids.has(n.id));
  const at = Math.max(0, Math.min(index, others.length));
  const order = [...others.slice(0, at), ...moving, ...others.slice(at)];
  const pos = new Map(order.map((n, i) => [n.id, i + 1]));
  return renumberLevels({
    ...def,
    nodes: def.nodes.map((n) => (pos.has(n.id) ? { ...n, stack_level_id: levelId, stack_level_pos: pos.get(n.id) } : n)),
  });
}

// The graph's head nodes: those that no connection enters (a sound graph has one).
export function headNodes(def: Definition): string[] {
  const entered = new Set((def.connections ?? []).map((c) => c.dst_id));
  return def.nodes.filter((n) => !entered.has(n.id)).map((n) => n.id);
}

// Removes a node and everything that names it: connections, inputs, handlers.
export function removeNode(def: Definition, nodeId: string): Definition {
  return removeNodes(def, [nodeId]);
}

// Removes the nodes `ids` and everything that names them, in one pass.
export function removeNodes(def: Definition, ids: Iterable<string>): Definition {
  const gone = new Set(ids);
  return renumberLevels({
    ...def,
    nodes: def.nodes
      .filter((n) => !gone.has(n.id))
      .map((n) => (n.input_node_id && gone.has(n.input_node_id) ? { ...n, input_node_id: "" } : n)),
    connections: def.connections?.filter((c) => !gone.has(c.src_id) && !gone.has(c.dst_id)),
    steps: def.steps?.map((s) => ({ ...s, handlers: s.handlers.filter((h) => !h.node_id || !gone.has(h.node_id)) })),
  });
}
