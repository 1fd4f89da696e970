// The node a test run failed at. A node that fails while the run goes on
// sends an envelope out of its "error" port (the script nodes' "[codeError]
// …"); a failure that ends the run is reported as "… node(<first 8
// characters of the id>|<type>|'<name>'): ! <error>", the id shortened, and
// the node is the one whose id, type and name agree with it.

import type { Definition } from "./definition";

const NODE = /node\(([^|()]*)\|([^|()]*)\|'((?:[^']|'(?!\)))*)'\)/g;

// The id of the first node of `def` that `text` names as failing (a subflow's
// own nodes, named after it, are not this flow's), or null.
export function failingNode(text: string, def: Definition): string | null {
  for (const m of text.matchAll(NODE)) {
    const [, shortId, type, name] = m;
    const node = def.nodes.find((n) => n.type === type && n.name === name && (shortId === "?" ? n.id.length < 8 : n.id.startsWith(shortId)));
    if (node) return node.id;
  }
  return null;
}

interface TraceEntry {
  data?: unknown;
  meta?: { src_node_id?: string; src_node_key?: string };
}

export interface RunFailure {
  nodeId: string;
  // The node's error text, when its error envelope carries one.
  message: string;
}

// Where the run with this error text and trace failed, or null.
export function runFailure(errorText: string, trace: TraceEntry[], def: Definition): RunFailure | null {
  const named = failingNode(errorText, def);
  if (named) return { nodeId: named, message: "" };
  for (const e of trace) {
    const id = e.meta?.src_node_id;
    if (e.meta?.src_node_key !== "error" || !id || !def.nodes.some((n) => n.id === id)) continue;
    const error = (e.data as { error?: unknown } | null)?.error;
    return { nodeId: id, message: typeof error === "string" ? error : "" };
  }
  return null;
}
