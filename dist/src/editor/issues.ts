// Validation issues and what they name. The server answers the validator's
// first issue as text ("Validation issue: Node compose requires …"); the
// editor finds the node, level or step the text names so that the list can
// select it and the flow can mark it. The editor adds its own checks of the
// node forms (required fields, JSON texts).

import type { Definition } from "./definition";
import { jsonProblem, orderedFields } from "./nodespec";
import type { Catalogue } from "./nodespec";

export type Target = { kind: "node" | "level" | "step"; id: string };

export interface Issue {
  text: string;
  target: Target | null;
}

const PREFIX = /^validation issue:\s*/i;

function mentions(text: string, name: string, forms: string[]): boolean {
  return name !== "" && forms.some((f) => text.includes(f.replace("$", name)));
}

// The item an issue text names; the longest matching name wins, so that a
// node "a" does not claim the issue of a node "a b".
export function targetOf(text: string, def: Definition): Target | null {
  let best: { target: Target; length: number } | null = null;
  const offer = (target: Target, name: string) => {
    if (!best || name.length > best.length) best = { target, length: name.length };
  };
  const nodeForms = ["Node $ ", "node '$'", "(node $)", "node $ ", "Node '$'"];
  for (const n of def.nodes) {
    for (const name of [n.name, n.id]) {
      if (mentions(text, name, nodeForms) || text.endsWith(`node ${name}`)) offer({ kind: "node", id: n.id }, name);
    }
  }
  for (const l of def.task_levels ?? []) {
    for (const name of [l.name, l.id]) {
      if (mentions(text, name, ["Stack level $ ", "Stack level $'"]) || text.endsWith(`stack level ${name}`)) {
        offer({ kind: "level", id: l.id }, name);
      }
    }
  }
  for (const s of def.steps ?? []) {
    for (const name of [s.name, s.id]) {
      if (mentions(text, name, ["step '$'"])) offer({ kind: "step", id: s.id }, name);
    }
  }
  return (best as { target: Target } | null)?.target ?? null;
}

export function serverIssue(error: string, def: Definition): Issue {
  const text = error.replace(PREFIX, "");
  return { text, target: targetOf(text, def) };
}

// The editor's own checks of the node forms.
export function formIssues(def: Definition, catalogue: Catalogue | null): Issue[] {
  if (!catalogue) return [];
  const issues: Issue[] = [];
  for (const n of def.nodes) {
    const spec = catalogue[n.type];
    const target: Target = { kind: "node", id: n.id };
    if (!spec) {
      issues.push({ text: `Node ${n.name} has the unknown type ${n.type}`, target });
      continue;
    }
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
  }
  return issues;
}
