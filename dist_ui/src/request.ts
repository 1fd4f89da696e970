// Building and sending the requests of a page: the init request, the first
// request of a steps element and the Next/Back requests.

import type { Json, JsonObject, WebBlock, WebHttpContext, WebInput, WebOutput } from "./types";

export const REQUEST_TIMEOUT_MS = 60_000;

// What the page knows of its own address.
export interface PageInfo {
  href: string;
  search: string;
  host: string;
  referrer: string;
}

export function currentPage(): PageInfo {
  return {
    href: window.location.href,
    search: window.location.search,
    host: window.location.host,
    referrer: document.referrer,
  };
}

function pad(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

// The browser's local time as "YYYY-MM-DD HH:MM:SS".
export function formatLocalTime(d: Date): string {
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
  );
}

// The query string split at "&" and "=", not decoded (the server replaces it
// with its own reading of the request).
export function splitQuery(search: string): Record<string, string> {
  const out: Record<string, string> = {};
  const text = search.startsWith("?") ? search.slice(1) : search;
  if (!text) return out;
  for (const part of text.split("&")) {
    if (!part) continue;
    const eq = part.indexOf("=");
    if (eq < 0) out[part] = "";
    else out[part.slice(0, eq)] = part.slice(eq + 1);
  }
  return out;
}

function timeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? "";
  } catch {
    return "";
  }
}

export function buildHttpContext(page: PageInfo, now: Date): WebHttpContext {
  return {
    query: splitQuery(page.search),
    url: page.href,
    referer: page.referrer,
    host: page.host,
    ts_local: formatLocalTime(now),
    tz_local: timeZone(),
    ts_iso: now.toISOString(),
  };
}

export function buildInitRequest(page: PageInfo, now: Date): WebInput {
  return { init: true, http_context: buildHttpContext(page, now) };
}

// The first request of a steps element, optionally for a configured start step.
export function buildFirstStepRequest(page: PageInfo, now: Date, startStepId?: string): WebInput {
  const req: WebInput = { http_context: buildHttpContext(page, now) };
  if (startStepId) req.step_id = startStepId;
  return req;
}

// The value a keyed block has when the page holds none for it.
export function emptyValue(type: string): Json {
  return type === "input-checkbox" || type === "input-switch" ? false : "";
}

// The "ctx" of a step request: the last answer's values, overlaid with what
// the visitor entered, and the empty value for every keyed block still absent.
export function collectContext(last: WebOutput, values: JsonObject): JsonObject {
  const ctx: JsonObject = { ...(last.ctx ?? {}), ...values };
  for (const block of last.blocks ?? []) {
    if (block.key && block.type !== "markdown" && !(block.key in ctx)) {
      ctx[block.key] = emptyValue(block.type);
    }
  }
  return ctx;
}

const TEXT_BLOCKS = new Set(["input-text", "input-password", "input-textarea"]);

// The values of Next: a required text of white space only is sent empty, so
// that the server asks for it again instead of taking "   " for an answer.
function withoutBlankAnswers(blocks: WebOutput["blocks"], ctx: JsonObject): JsonObject {
  const out = { ...ctx };
  for (const b of blocks ?? []) {
    const v = b.key ? out[b.key] : undefined;
    if (b.required && TEXT_BLOCKS.has(b.type) && typeof v === "string" && v.trim() === "") out[b.key!] = "";
  }
  return out;
}

// A Next or Back request after the answer `last`.
export function buildStepRequest(
  page: PageInfo,
  now: Date,
  last: WebOutput,
  values: JsonObject,
  action: "next" | "back",
): WebInput {
  const req: WebInput = { http_context: buildHttpContext(page, now) };
  if (last.node_id) req.node_id = last.node_id;
  if (last.step_id) req.step_id = last.step_id;
  if (last.si) req.si = last.si;
  if (last.ed) req.ed = last.ed;
  const ctx = collectContext(last, values);
  if (action === "next") {
    req.ctx = withoutBlankAnswers(last.blocks, ctx);
    req.next = true;
  } else {
    req.ctx = ctx;
    req.back = true;
  }
  return req;
}

// Whether a block's value satisfies its "required" flag, by the server's rule;
// used only to tell the visitor why the step did not move on.
export function blockSatisfied(block: WebBlock, ctx: JsonObject): boolean {
  if (!block.required || block.type === "markdown" || !block.key) return true;
  if (!(block.key in ctx)) return false;
  const v = ctx[block.key];
  switch (block.type) {
    case "input-text":
    case "input-password":
    case "input-textarea":
    case "input-select":
    case "input-choice":
      return typeof v === "string" && v !== "";
    case "input-checkbox":
    case "input-switch":
      return v === true;
    case "input-yes-no":
      return v === "yes" || v === "no";
    default:
      return true;
  }
}

// The address a page posts to: "/l/<key>" and the page's query string.
export function stepUrl(key: string, search: string): string {
  return `/l/${encodeURIComponent(key)}${search && search !== "?" ? search : ""}`;
}

export class RequestError extends Error {}

// Sends one request; the answer's JSON object (which may carry "error"), or a
// RequestError when there is no readable answer.
export async function postStep(key: string, search: string, body: WebInput): Promise<WebOutput> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = await fetch(stepUrl(key, search), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "same-origin",
      signal: controller.signal,
    });
    let data: unknown;
    try {
      data = await res.json();
    } catch {
      throw new RequestError(`status ${res.status}`);
    }
    if (!data || typeof data !== "object" || Array.isArray(data)) {
      throw new RequestError(`status ${res.status}`);
    }
    const out = data as WebOutput;
    if (!res.ok && !out.error) out.error = GENERIC_ERROR;
    return out;
  } catch (e) {
    if (e instanceof RequestError) throw e;
    throw new RequestError(String(e));
  } finally {
    clearTimeout(timer);
  }
}

export const GENERIC_ERROR = "Something went wrong, please try again later";
