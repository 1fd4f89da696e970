// The node catalogue of GET /api/admin/nodespec/all: what each node type is
// called, the modes it runs in, its ports and its configuration fields. The
// palette and every node form are made from it alone.

import { useEffect, useState } from "react";
import { request } from "../api";
import type { Json } from "./definition";

export type ValueType = "string" | "options" | "bool" | "int" | "object";
export type Structure = "scalar" | "array" | "map";
export type UiType = "default" | "json" | "javascript" | "textarea" | "markdown" | "subflow";

export interface FieldOption {
  name: string;
  value: string;
  description?: string;
}

export interface FieldSpec {
  key: string;
  name: string;
  value_type: ValueType;
  structure: Structure;
  ui_type: UiType;
  options?: FieldOption[];
  map_item_name?: string;
  map_key_name?: string;
  map_value_name?: string;
  description: string;
  required: boolean;
  default: Json;
  example?: Json;
  order: number;
  supports_expression: boolean;
  fields?: Record<string, FieldSpec>;
}

export interface Attachment {
  key: string;
  type: "in" | "out";
  multiple: boolean;
  name: string;
  description: string;
}

export interface NodeSpec {
  type?: string;
  version?: string;
  identifier: string;
  name: string;
  description: string;
  mode_task: boolean;
  mode_graph: boolean;
  mode_web: boolean;
  attachments: Record<string, Attachment>;
  fields?: Record<string, FieldSpec>;
}

export type Catalogue = Record<string, NodeSpec>;

type Loaded = { catalogue: Catalogue | null; error: string };
let loaded: Promise<Loaded> | null = null;

// The catalogue, read once per page (it changes only with the server); a
// failed read is tried again next time.
export function loadCatalogue(): Promise<Loaded> {
  loaded ??= request<Catalogue>("GET", "/api/admin/nodespec/all").then((a) => {
    if (!a.ok) loaded = null;
    return { catalogue: a.ok ? a.data : null, error: a.error };
  });
  return loaded;
}

export function useCatalogue(): Loaded {
  const [state, setState] = useState<Loaded>({ catalogue: null, error: "" });
  useEffect(() => {
    let live = true;
    loadCatalogue().then((s) => live && setState(s));
    return () => {
      live = false;
    };
  }, []);
  return state;
}

export function runsIn(spec: NodeSpec, mode: string): boolean {
  return mode === "task" ? spec.mode_task : mode === "graph" ? spec.mode_graph : mode === "web" ? spec.mode_web : false;
}

// Fields in the order the editor shows them.
export function orderedFields(fields: Record<string, FieldSpec> | undefined): FieldSpec[] {
  return Object.values(fields ?? {}).sort((a, b) => a.order - b.order || a.key.localeCompare(b.key));
}

// The ports of one direction, by key; worked out once per node type (every
// card of a large graph asks for them).
const portsOf = new WeakMap<NodeSpec, { in: Attachment[]; out: Attachment[] }>();
const NO_PORTS: Attachment[] = [];

export function ports(spec: NodeSpec | undefined, type: "in" | "out"): Attachment[] {
  if (!spec) return NO_PORTS;
  let both = portsOf.get(spec);
  if (!both) {
    const sorted = Object.values(spec.attachments ?? {}).sort((a, b) => a.key.localeCompare(b.key));
    both = { in: sorted.filter((a) => a.type === "in"), out: sorted.filter((a) => a.type === "out") };
    portsOf.set(spec, both);
  }
  return both[type];
}

// A new node's configuration: every field with a default gets it.
export function defaultConfig(spec: NodeSpec): Record<string, Json> {
  const config: Record<string, Json> = {};
  for (const f of orderedFields(spec.fields)) {
    if (f.default !== null && f.default !== undefined) config[f.key] = f.default;
  }
  return config;
}

// Why a "json" field's text is no JSON; "" when it is (or is empty).
export function jsonProblem(text: string): string {
  if (text.trim() === "") return "";
  try {
    JSON.parse(text);
    return "";
  } catch (e) {
    return `Not valid JSON: ${(e as Error).message}`;
  }
}
