// Flow export and import: a definition is saved as "quelta.flow.<id>.json";
// an imported definition gains the tag "imported" and is posted with its own
// id kept (preserve_id=yes) or under a new one.

import { request } from "./api";
import type { Answer } from "./api";
import type { FlowDefinition, FlowRecord } from "./types";

export function exportFileName(id: string): string {
  return `quelta.flow.${id}.json`;
}

export async function exportFlow(id: string): Promise<Answer<FlowRecord>> {
  const answer = await request<FlowRecord>("GET", `/api/admin/flow/${id}`);
  if (!answer.ok || !answer.data) return answer;
  const blob = new Blob([JSON.stringify(answer.data.definition, null, 2)], { type: "application/json" });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = exportFileName(id);
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return answer;
}

// The definition of an import file with "imported" among its tags; or the
// reason the file cannot be imported.
export function importedDefinition(text: string): FlowDefinition | string {
  let def: unknown;
  try {
    def = JSON.parse(text);
  } catch {
    return "The file holds no JSON";
  }
  if (!def || typeof def !== "object" || Array.isArray(def)) return "The file holds no flow definition";
  const flow = def as FlowDefinition;
  const tags = Array.isArray(flow.tags) ? flow.tags.filter((t) => typeof t === "string") : [];
  return { ...flow, tags: tags.includes("imported") ? tags : [...tags, "imported"] };
}

export function importFlow(def: FlowDefinition, keepId: boolean): Promise<Answer<FlowRecord>> {
  const path = keepId ? "/api/admin/flow?preserve_id=yes" : "/api/admin/flow";
  return request<FlowRecord>("POST", path, { name: def.name ?? "", definition: def, published: false });
}

// The smallest valid definition of each mode, for "New flow": task and graph
// flows start with one script node that passes its input on.
export function newDefinition(name: string, mode: string, description: string): FlowDefinition {
  const def: FlowDefinition = { name, mode, description, tags: [], nodes: [] };
  const start = { id: "start", type: "javascript", version: "0", name: "Start", input_flow: true, config: { code: "$out = $in;" } };
  if (mode === "task") {
    def.task_levels = [{ id: "level-1", order: 1, name: "Level 1" }];
    def.nodes = [{ ...start, stack_level_id: "level-1", stack_level_pos: 1 }];
  }
  if (mode === "graph") def.nodes = [start];
  if (mode === "web") def.steps = [{ id: "step-1", order: 1, name: "Step 1", config: {}, blocks: [], handlers: [] }];
  return def;
}
