// Opening the editor in a page of the test browser, and small helpers the
// editor tests share.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { DESKTOP, launchBrowser, watchProblems } from "./browser.mjs";
import { startRealServer } from "./real_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const axeSource = readFileSync(createRequire(path.resolve(here, "../../dist/package.json")).resolve("axe-core/axe.min.js"), "utf8");

// What an editor test file runs against: a real server (QUELTA_BIN) on a fresh
// database and the test browser, with `artifacts` made for the screenshots and
// the server's log. Resolves to { server, browser }; stopEditorSession ends both.
export async function startEditorSession(artifacts) {
  const quelta = process.env.QUELTA_BIN;
  assert.ok(quelta, "QUELTA_BIN must name the quelta executable");
  mkdirSync(artifacts, { recursive: true });
  const server = await startRealServer({ quelta });
  return { server, browser: await launchBrowser() };
}

export async function stopEditorSession({ server, browser }, artifacts) {
  await browser?.close();
  await server?.stop(artifacts);
}

// A page of the editor at `hash` on `adminUrl`, logged in with `session`
// (none when null); `problems` collects script errors and browser dialogs,
// `requests` every request ({origin, method, path, headers, body}); `files()`
// and `api()` those of the admin address outside and inside /api/.
export async function openEditorPage(browser, adminUrl, hash, { viewport = DESKTOP, session = null } = {}) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(20_000);
  await page.setViewportSize(viewport);
  const problems = watchProblems(page);
  const requests = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    requests.push({ origin: u.origin, method: r.method(), path: u.pathname + u.search, headers: r.headers(), body: r.postData() });
  });
  // The stored token is written before the editor's script runs.
  await page.goto(`${adminUrl}/favicon.ico`);
  await page.evaluate((t) => (t ? localStorage.setItem("qlttoken", t) : localStorage.removeItem("qlttoken")), session);
  requests.length = 0;
  await page.goto(`${adminUrl}/${hash}`);
  const ours = () => requests.filter((r) => r.origin === adminUrl);
  return { page, problems, requests, files: () => ours().filter((r) => !r.path.startsWith("/api/")), api: () => ours().filter((r) => r.path.startsWith("/api/")) };
}

// The body of an admin API answer that created (201) or returned (200) a record.
export async function created(what, answer) {
  const got = await answer;
  assert.ok(got.status === 201 || got.status === 200, `${what}: ${got.status} ${JSON.stringify(got.body)}`);
  return got.body;
}

export const row = (page, text) => page.getByRole("row").filter({ hasText: text });
export const dialog = (page) => page.getByRole("dialog");

// Replaces the text of a code field (CodeMirror) labelled `label`.
export async function fillCode(scope, label, text) {
  const field = scope.getByRole("textbox", { name: label, exact: true });
  await field.click();
  await field.press("Control+a");
  await field.press("Delete");
  await field.pressSequentially(text);
}

// The serious and critical violations axe-core finds on the page once its
// requests have settled, one text each.
export async function axeViolations(page) {
  await page.waitForLoadState("networkidle");
  await page.addScriptTag({ content: axeSource });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
  });
}
