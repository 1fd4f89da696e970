// Validation issues and what they name. The server answers the validator's
// first issue as text ("Validation issue: Node compose requires …") and names
// the node, level or step the issue is about in the header
// "Quelta-Issue-Target", so that the list can select it and the flow can mark
// it. The editor adds its own checks of the node forms (required fields, JSON
// texts).

import type { Definition, FlowNode } from "./definition";
import { jsonProblem, orderedFields } from "./nodespec";
import type { Catalogue } from "./nodespec";

export type Target = { kind: "node" | "level" | "step"; id: string };

export interface Issue {
  text: string;
  target: Target | null;
}

// The header of a validation refusal: "<kind> <id, percent-encoded>", or
// "none" for an issue about the flow as a whole (or a part the editor cannot
// select).
export const ISSUE_TARGET_HEADER = "Quelta-Issue-Target";

const PREFIX = /^validation issue:\s*/i;
const KINDS: readonly string[] = ["node", "level", "step"];

// The item a target header names; null for "none" and for a form this editor
// does not know.
export function parseTarget(header: string): Target | null {
  const blank = header.indexOf(" ");
  const kind = header.slice(0, blank);
  if (blank < 0 || !KINDS.includes(kind)) return null;
  try {
    return { kind: kind as Target["kind"], id: decodeURIComponent(header.slice(blank + 1)) };
  } catch {
    return null;
  }
}

// The issue of a refused definition, or null when the refusal carries no
// target header and so is no validation issue.
export function serverIssue(error: string, targetHeader: string | null | undefined): Issue | null {
  if (targetHeader === null || targetHeader === undefined) return null;
  return { text: error.replace(PREFIX, ""), target: parseTarget(targetHeader) };
}

// Issues of single nodes, kept per catalogue for as long as the node object
// lives: an edit makes new objects only of the nodes it changes (and undo
// brings back the old ones), so a paste into a large flow checks the pasted
// nodes alone.
export type NodeIssueMemo = WeakMap<Catalogue, WeakMap<FlowNode, Issue[]>>;

// The issues `check` finds in each node of `def`, in node order, each node
// checked once (see NodeIssueMemo).
export function nodeIssues(def: Definition, catalogue: Catalogue, memo: NodeIssueMemo, check: (n: FlowNode) => Issue[]): Issue[] {
  let known = memo.get(catalogue);
  if (!known) memo.set(catalogue, (known = new WeakMap()));
  const issues: Issue[] = [];
  for (const n of def.nodes) {
    let found = known.get(n);
    if (!found) known.set(n, (found = check(n)));
    issues.push(...found);
  }
  return issues;
}

const formMemo: NodeIssueMemo = new WeakMap();

// The editor's own checks of the node forms.
export function formIssues(def: Definition, catalogue: Catalogue | null): Issue[] {
  if (!catalogue) return [];
  return nodeIssues(def, catalogue, formMemo, (n) => {
    const issues: Issue[] = [];
    const spec = catalogue[n.type];
    const target: Target = { kind: "node", id: n.id };
    if (!spec) return [{ text: `Node ${n.name} has the unknown type ${n.type}`, target }];
    for (const f of orderedFields(spec.fields)) {
      const v = n.config[f.key];
      const label = f.name || f.key;
      if (f.required && f.value_type !== "bool" && (v === undefined || v === null || v === "")) {
        issues.push({ text: `Node ${n.name}: ${label} is required`, target });
      }
      if (f.ui_type === "json" && typeof v === "string" && jsonProblem(v)) {
        issues.push({ text: `Node ${n.name}: ${label} is not valid JSON`, target });
      }
    }
    return issues;
  });
}
