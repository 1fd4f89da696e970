// The recorded runs of live flows (webhook calls, link steps, schedule and
// event triggers) as GET /api/admin/runs and /api/admin/runs/:id give them,
// and the words and addresses the run screens share.

import { query } from "./api";
import type { Definition } from "./editor/definition";
import { failingNode } from "./editor/run_failure";

export const RUNS_PATH = "/api/admin/runs";
export const RUNS_PAGE_SIZE = 50;

export type RunStatus = "ok" | "error";
export type RunSource = "webhook" | "link" | "schedule" | "event";

export interface RunRecord {
  id: string;
  flow_id: string;
  flow_name: string | null;
  revision: number | null;
  source: RunSource;
  webhook_key: string | null;
  link_key: string | null;
  trigger_id: string | null;
  event_id: string | null;
  started_at: string;
  duration_ms: number | null;
  status: RunStatus;
  status_message: string | null;
  http_status: number | null;
  failed_node_id: string | null;
  error: string | null;
  stats: Record<string, unknown> | null;
}

export interface RunPage {
  page: number;
  limit: number;
  total: number;
  data: RunRecord[];
}

// One envelope of a trace, as a test run's trace has them.
export interface TraceEnvelope {
  id?: string;
  data?: unknown;
  // false for a recorded step whose data the run history did not keep (the
  // flow's setting is "on_error" and this is not the failing node's input).
  data_kept?: boolean;
  origin?: string;
  meta?: { src_node_id?: string; src_node_key?: string; dst_node_id?: string; dst_node_key?: string; is_sub_flow?: boolean; [k: string]: unknown };
}

export interface RunDetail extends RunRecord {
  input: unknown;
  output: unknown;
  trace: TraceEnvelope[] | null;
  // Whether any of input, output and trace was capped (a capped one is a
  // text of its first bytes).
  data_cut: boolean;
  // The definition of the revision that ran; null when it is gone.
  definition: unknown;
}

export interface RunFilters {
  flow: string;
  status: "" | RunStatus;
  source: "" | RunSource;
  // Times as a datetime-local field holds them (the browser's local time).
  from: string;
  to: string;
}

export const NO_FILTERS: RunFilters = { flow: "", status: "", source: "", from: "", to: "" };

export const STATUS_OPTIONS = [
  { value: "", text: "Any status" },
  { value: "ok", text: "OK" },
  { value: "error", text: "Error" },
];

export const SOURCE_OPTIONS = [
  { value: "", text: "Any source" },
  { value: "webhook", text: "Webhook" },
  { value: "link", text: "Link" },
  { value: "schedule", text: "Schedule" },
  { value: "event", text: "Event trigger" },
];

// A datetime-local value ("2026-12-17T10:30") as RFC 3339 in UTC; undefined
// for an empty or unreadable value (the list is then not limited by it).
export function rfc3339(local: string): string | undefined {
  if (!local) return undefined;
  const t = new Date(local);
  return Number.isNaN(t.getTime()) ? undefined : t.toISOString();
}

// The list request of one page of the runs the filters choose.
export function runsPath(f: RunFilters, page: number, limit = RUNS_PAGE_SIZE): string {
  return (
    RUNS_PATH +
    query({ flow: f.flow, status: f.status, source: f.source, from: rfc3339(f.from), to: rfc3339(f.to), page, limit })
  );
}

export function runPath(id: string): string {
  return `${RUNS_PATH}/${encodeURIComponent(id)}`;
}

// How long a run took: "850 ms", "1.2 s", "3 min 5 s"; "" when unknown.
export function durationText(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms) || ms < 0) return "";
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1).replace(/\.0$/, "")} s`;
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)} min ${s % 60} s`;
}

export function statusText(s: RunStatus): string {
  return s === "ok" ? "OK" : "Error";
}

// What started the run: its source and the webhook key, link key or trigger.
export function sourceText(r: RunRecord): string {
  const kind = SOURCE_OPTIONS.find((o) => o.value === r.source)?.text ?? r.source;
  const which = r.source === "webhook" ? r.webhook_key : r.source === "link" ? r.link_key : r.trigger_id;
  return which ? `${kind} ${which}` : kind;
}

// The data of a recorded input or output (both are envelopes; a cut one is
// the text of its first bytes, and stays as it is).
export function recordedData(value: unknown): unknown {
  return value && typeof value === "object" && "data" in value ? (value as TraceEnvelope).data : value;
}

// A recorded value that was capped is a text of its first bytes: it is no
// longer the value the run had.
export function isCut(run: RunDetail, value: unknown): boolean {
  return run.data_cut && typeof value === "string";
}

// The node the run failed at: the one the record names, else the one its
// error text names in the definition that ran; "" when none.
export function failedNode(run: RunDetail, def: Definition | null): string {
  if (run.failed_node_id) return run.failed_node_id;
  if (!def || run.status !== "error") return "";
  return failingNode(`${run.error ?? ""}\n${run.status_message ?? ""}`, def) ?? "";
}

// Why the run cannot be opened as a test run; "" when it can.
export function whyNoTestRun(run: RunDetail, def: Definition | null): string {
  if (def?.mode === "web") return "A web flow's test run goes step by step from its first page.";
  if (run.input === null || run.input === undefined) return "No input was recorded for this run.";
  if (isCut(run, run.input)) return "The input was cut when it was recorded.";
  return "";
}
