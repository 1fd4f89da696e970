// A stand-in for the server's link routes: GET "/l/..." serves the built page
// tree (index "index.ui.html"), POST "/l/:key" plays the linked web flow one
// step at a time and answers the web-flow answer JSON, with the same statuses
// and error bodies as the real link endpoint. Only what the browser tests use
// of the web runner is played: step, redirect and brand-node handlers,
// required blocks, progress and ${scope:key||default} in markdown.

import { randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".ico": "image/x-icon" };

function sendJson(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function satisfied(block, ctx) {
  if (!block.required || block.type === "markdown") return true;
  if (!(block.key in ctx)) return false;
  const v = ctx[block.key];
  switch (block.type) {
    case "input-text": case "input-password": case "input-textarea": case "input-select": case "input-choice":
      return typeof v === "string" && v !== "";
    case "input-checkbox": case "input-switch":
      return v === true;
    case "input-yes-no":
      return v === "yes" || v === "no";
    default:
      return true;
  }
}

function substitute(text, stores) {
  return text.replace(/\$\{(meta|vars|brand|data|web):([A-Za-z0-9_-]+)(?:\|\|([^}]*))?\}/g, (_m, scope, key, def) => {
    const v = stores[scope]?.[key];
    if (v === undefined || v === null) return def ?? "";
    return typeof v === "string" ? v : JSON.stringify(v);
  });
}

// One web-runner request over `flow`; the answer object, or throws.
function runStep(flow, input) {
  const conf = {};
  for (const [from, to] of [["web_title", "title"], ["web_description", "description"], ["web_favicon_uri", "favicon_uri"], ["web_theme", "theme"]]) {
    if (flow.conf?.[from]) conf[to] = flow.conf[from];
  }
  const si = input.si || randomBytes(16).toString("hex");
  if (input.init) {
    const out = { progress_enabled: false, progress_value: 0, blocks: null, si, c: conf };
    if (flow.layout) out.l = flow.layout;
    return out;
  }
  const steps = flow.steps ?? [];
  if (steps.length === 0) throw new Error("routing failed: no steps in flow");
  let step = input.step_id ? steps.find((s) => s.id === input.step_id) : steps[0];
  if (!step) throw new Error("routing failed: step not found");
  const web = { ...(input.ctx ?? {}) };
  const brand = {};
  let redirect = "", immediate = false;
  const chain = (mode) => {
    for (const h of [...(step.handlers ?? [])].sort((a, b) => a.order - b.order)) {
      if (h.mode !== mode || !h.enabled) continue;
      if (h.type === "step") { step = steps.find((s) => s.id === h.step_id); return; }
      if (h.type === "redirect") { redirect = h.redirect; immediate = !!h.immediate; return; }
      if (h.type === "node") {
        const node = flow.nodes.find((n) => n.id === h.node_id);
        if (node?.type === "uibrand") for (const [k, v] of Object.entries(node.config)) brand[k] = v;
      }
    }
  };
  if (input.back) chain("back");
  else if (input.next && (step.blocks ?? []).every((b) => satisfied(b, input.ctx ?? {}))) chain("next");
  chain("init");

  const out = { step_id: step.id, progress_enabled: !!step.config?.progress_on, progress_value: step.config?.progress_on ? step.config.progress : 0 };
  for (const h of step.handlers ?? []) {
    if (h.mode === "back") { out.back = true; if (step.config?.back_label) out.back_label = step.config.back_label; }
    if (h.mode === "next") { out.next = true; if (step.config?.next_label) out.next_label = step.config.next_label; }
  }
  if (redirect) {
    out.redirect = redirect;
    delete out.next;
    if (immediate) { out.immediate = true; delete out.back; }
  }
  if (Object.keys(web).length) out.ctx = web;
  const brn = Object.fromEntries(Object.entries(brand).filter(([, v]) => v !== ""));
  if (Object.keys(brn).length) out.brn = brn;
  out.blocks = (step.blocks ?? []).map((b) =>
    b.type === "markdown" && b.markdown?.includes("${") ? { ...b, markdown: substitute(b.markdown, { web, brand }) } : { ...b });
  out.si = si;
  out.c = conf;
  return out;
}

// Starts the server on a free loopback port. `links` maps a key to {flow, active}.
// Resolves to { url, requests, close() }; `requests` records every POST body.
export async function startFakeLinkServer({ buildDir, links }) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://localhost");
    try {
      if (req.method === "GET" && url.pathname.startsWith("/l/")) {
        const rest = url.pathname.slice(3);
        // Names with a dot reach the static tree; "/l/" alone is its index; any other key gets the page.
        const file = rest.includes(".") ? rest : "index.ui.html";
        if (file.includes("/") || file.includes("..")) { res.writeHead(404); res.end("Not found"); return; }
        const body = await readFile(path.join(buildDir, file)).catch(() => null);
        if (!body) { res.writeHead(404, { "Content-Type": "text/plain" }); res.end("Not found"); return; }
        res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
        res.end(body);
        return;
      }
      if (req.method === "POST" && /^\/l\/[^/]+$/.test(url.pathname)) {
        const key = decodeURIComponent(url.pathname.slice(3));
        const chunks = [];
        for await (const c of req) chunks.push(c);
        const raw = Buffer.concat(chunks).toString("utf8");
        const link = links[key];
        if (!link || !link.active || link.flow.mode !== "web") return sendJson(res, 404, { error: "Not found" });
        if (!(req.headers["content-type"] ?? "").startsWith("application/json")) return sendJson(res, 400, { error: "Invalid input data" });
        let input;
        try { input = JSON.parse(raw); } catch { return sendJson(res, 400, { error: "Invalid input data" }); }
        requests.push({ key, url: req.url, headers: req.headers, body: input });
        input.http_context = { ...input.http_context, client_ip: "127.0.0.1", method: "POST", headers: {}, query: Object.fromEntries(url.searchParams) };
        try {
          return sendJson(res, 200, runStep(link.flow, input));
        } catch {
          return sendJson(res, 400, { error: "Execution error" });
        }
      }
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("Not found");
    } catch {
      res.writeHead(500);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
