// The editor in a real browser (Debian's chromium, headless) against a real
// `quelta server` (QUELTA_BIN) on a fresh database of the cluster named by
// PGHOST/PGPORT/PGUSER. Screenshots at desktop and phone width and the
// server's log go to QUELTA_BROWSER_ARTIFACTS. Screens whose endpoints this
// server lacks are skipped, named by the skip reason.

import assert from "node:assert/strict";
import { createHmac, randomBytes } from "node:crypto";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { DESKTOP, launchBrowser, PHONE } from "./browser.mjs";
import { created, dialog, openEditorPage, row } from "./editor_page.mjs";
import { startRealServer } from "./real_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const quelta = process.env.QUELTA_BIN;
const artifacts = process.env.QUELTA_BROWSER_ARTIFACTS ?? path.join(here, "artifacts", "editor");
const signingSecret = randomBytes(32).toString("hex");

// A log-in checks a bcrypt hash of cost 14: a second alone, much longer on a
// loaded machine.
const LOGIN_MS = 90_000;

// Text that runs script if any of it is ever treated as HTML.
const PROBE = `<img src=x onerror="window.__xss=1"><script>window.__xss=2</script><svg onload="window.__xss=3">`;

const taskFlow = (name, extra = {}) => ({
  name,
  mode: "task",
  task_levels: [{ id: "l1", order: 1, name: "one" }],
  nodes: [
    {
      id: "n1", type: "javascript", version: "0", name: "js", stack_level_id: "l1", stack_level_pos: 1,
      input_flow: true, config: { code: "$out = {hello: $in.body.name};" },
    },
  ],
  ...extra,
});
const webFlow = (name) => ({
  name,
  mode: "web",
  nodes: [],
  steps: [{ id: "s1", order: 1, name: "One", config: {}, blocks: [], handlers: [] }],
});

let server, browser, userId, token;
const missing = {}; // endpoint group -> why its screen is skipped

// Whether this server answers `path` (an unknown path ends in "Cannot GET").
async function serves(path) {
  const r = await server.api("GET", path);
  return !(r.status === 404 && typeof r.body === "string" && r.body.startsWith("Cannot GET"));
}

before(async () => {
  assert.ok(quelta, "QUELTA_BIN must name the quelta executable");
  mkdirSync(artifacts, { recursive: true });
  server = await startRealServer({ quelta, signingSecret });
  browser = await launchBrowser();
  const login = await fetch(`${server.adminUrl}/api/public/authenticate`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: server.username, password: server.password }),
  }).then((r) => r.json());
  ({ id: userId, token } = login);
  for (const [group, path] of Object.entries({
    info: "/api/admin/server/info",
    vars: "/api/admin/vars",
    users: "/api/admin/users",
    schedules: "/api/admin/schedule/cron",
    triggers: "/api/admin/events/trigger",
    events: "/api/admin/events/types",
    stores: "/api/admin/stores/prefixes",
  })) {
    if (!(await serves(path))) missing[group] = `the server has no ${path} yet`;
  }
});

after(async () => {
  await browser?.close();
  await server?.stop(artifacts);
});

// A page of the editor at `hash`, logged in unless `session` is null.
function openEditor(hash, { viewport = DESKTOP, session = token } = {}) {
  return openEditorPage(browser, server.adminUrl, hash, { viewport, session });
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// Screenshots of the view at desktop and at phone width, the phone one
// checked to fit the screen's width.
async function shootBoth(hash, name, ready) {
  for (const [viewport, size] of [[DESKTOP, "desktop"], [PHONE, "phone"]]) {
    const { page, problems } = await openEditor(hash, { viewport });
    await ready(page);
    if (size === "phone") {
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name} is ${overflow}px wider than a phone`);
    }
    await shoot(page, `${name}-${size}`);
    assert.deepEqual(problems, []);
    await page.close();
  }
}


async function confirmDelete(page) {
  await dialog(page).getByRole("button", { name: "Delete" }).click();
}

describe("editor session", () => {
  it("log-in refuses a wrong password with the server's text, then enters; log-out sends nothing", async () => {
    const { page, problems, requests, api } = await openEditor("#/flows", { session: null });
    await page.getByRole("button", { name: "Log in" }).waitFor();
    await shoot(page, "login-desktop");

    await page.getByLabel("User name", { exact: true }).fill(server.username);
    await page.getByLabel("Password", { exact: true }).fill("not-the-password");
    await page.getByRole("button", { name: "Log in" }).click();
    await page.getByRole("alert").filter({ hasText: "authentication failed" }).waitFor({ timeout: LOGIN_MS });
    assert.equal(await page.evaluate(() => localStorage.getItem("qlttoken")), null);

    await page.getByLabel("Password", { exact: true }).fill(server.password);
    await page.getByRole("button", { name: "Log in" }).click();
    await page.getByRole("heading", { name: "Flows", level: 1 }).waitFor({ timeout: LOGIN_MS });
    assert.ok(await page.getByText(server.username, { exact: true }).isVisible());
    const stored = await page.evaluate(() => localStorage.getItem("qlttoken"));
    assert.ok(stored && stored.split(".").length === 3);
    // The dark theme by default; the light one when chosen, also after a reload.
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    assert.equal(await theme(), "quelta_dark");
    await page.getByLabel("Theme", { exact: true }).selectOption("quelta_light");
    assert.equal(await theme(), "quelta_light");

    // Every request: JSON content type; the log-ins without a token (none held).
    const logins = api().filter((r) => r.path === "/api/public/authenticate");
    assert.equal(logins.length, 2);
    for (const l of logins) assert.equal(l.headers.authorization, undefined);
    for (const r of api()) assert.equal(r.headers["content-type"], "application/json", r.path);
    const flowList = api().find((r) => r.path === "/api/admin/flow");
    assert.equal(flowList.headers.authorization, `Bearer ${stored}`);

    await page.reload();
    await page.getByRole("heading", { name: "Flows", level: 1 }).waitFor();
    assert.equal(await theme(), "quelta_light");
    await shoot(page, "flows-light-desktop");
    await page.getByLabel("Theme", { exact: true }).selectOption("quelta_dark");

    const before = requests.length;
    await page.getByRole("button", { name: "Log out" }).click();
    await page.getByRole("button", { name: "Log in" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("qlttoken")), null);
    assert.equal(requests.length, before, "log-out sent a request");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("a reload of any view refreshes the session and asks only for / and the tree's files", async () => {
    const flow = await created("flow", server.api("POST", "/api/admin/flow", { name: "Reloaded", definition: taskFlow("Reloaded") }));
    for (const hash of ["#/flows", `#/flows/${flow.id}/view`, "#/webhooks", "#/stores/some-prefix"]) {
      const { page, problems, requests, files, api } = await openEditor(hash);
      await page.getByRole("button", { name: "Log out" }).waitFor();
      await page.waitForLoadState("networkidle");
      await page.reload();
      await page.getByRole("button", { name: "Log out" }).waitFor();
      await page.waitForLoadState("networkidle");
      assert.ok(requests.every((r) => r.origin === server.adminUrl), hash);
      const paths = files().map((r) => r.path);
      for (const f of paths) assert.match(f, /^\/(assets\/[\w.-]+\.(js|css)|favicon\.ico)?$/, `${hash} asked for ${f}`);
      assert.equal(paths.filter((f) => f === "/").length, 2, hash);
      // Start-up: the refresh comes first, then the server information.
      const calls = api().map((r) => `${r.method} ${r.path}`);
      assert.equal(calls[0], "GET /api/admin/token/refresh", hash);
      assert.equal(calls[1], "GET /api/admin/server/info", hash);
      assert.deepEqual(problems, []);
      await page.close();
    }
  });

  it("an expired stored token returns to the log-in view without a further request", async () => {
    const b64 = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");
    const now = Math.floor(Date.now() / 1000);
    const unsigned = `${b64({ alg: "HS512", typ: "JWT" })}.${b64({ uid: userId, iat: now - 7200, nbf: now - 7200, exp: now - 3600 })}`;
    const sig = createHmac("sha512", Buffer.from(signingSecret, "hex")).update(unsigned).digest("base64url");
    const { page, problems, api } = await openEditor("#/flows", { session: `${unsigned}.${sig}` });
    await page.getByRole("button", { name: "Log in" }).waitFor();
    await page.waitForLoadState("networkidle");
    assert.deepEqual(api().map((r) => `${r.method} ${r.path}`), ["GET /api/admin/token/refresh"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("qlttoken")), null);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("editor screens", () => {
  it("flows: create, open read-only, activate, deactivate, delete refused then done", async () => {
    const { page, problems } = await openEditor("#/flows");
    await page.getByRole("button", { name: "New flow" }).first().click();
    // The editor's own check: a name is needed.
    await dialog(page).getByRole("button", { name: "Create" }).click();
    await dialog(page).getByText("The flow needs a name").waitFor();
    await dialog(page).getByLabel("Name", { exact: true }).fill("Made in the editor");
    await dialog(page).getByLabel("Mode", { exact: true }).selectOption("graph");
    await dialog(page).getByRole("button", { name: "Create" }).click();
    const r = row(page, "Made in the editor");
    await r.waitFor();
    assert.match(await r.innerText(), /graph/);

    await r.getByRole("button", { name: "Activate" }).click();
    await r.getByRole("button", { name: "Deactivate" }).waitFor();
    assert.match(await r.innerText(), /yes/);
    await r.getByRole("button", { name: "Deactivate" }).click();
    await r.getByRole("button", { name: "Activate" }).waitFor();

    await r.getByRole("link", { name: "Open" }).click();
    await page.getByRole("heading", { name: "Made in the editor" }).waitFor();
    const def = JSON.parse(await page.getByLabel("Flow definition", { exact: true }).textContent());
    assert.equal(def.name, "Made in the editor");
    assert.equal(def.mode, "graph");
    await page.goBack();

    // A flow behind a webhook may not go: the server's refusal is shown.
    const flows = (await server.api("GET", "/api/admin/flow")).body;
    const id = flows.find((f) => f.name === "Made in the editor").id;
    const hook = await created("webhook", server.api("POST", "/api/admin/webhooks", { key: "keeps-flow", flow_id: id, output: "flow" }));
    await row(page, "Made in the editor").getByRole("button", { name: "Delete" }).click();
    await dialog(page).getByText('the flow "Made in the editor"').waitFor();
    await confirmDelete(page);
    await dialog(page).getByText("Delete failed, remove webhook associations first").waitFor();
    await dialog(page).getByRole("button", { name: "Cancel" }).click();
    await server.api("DELETE", `/api/admin/webhooks/${hook.id}`);
    await row(page, "Made in the editor").getByRole("button", { name: "Delete" }).click();
    await confirmDelete(page);
    await row(page, "Made in the editor").waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
    await shootBoth("#/flows", "flows", (p) => p.getByRole("table").waitFor());
  });

  it("flows: export, then import under a new id and under its own id, tagged \"imported\"", async () => {
    const flow = await created("flow", server.api("POST", "/api/admin/flow", { name: "Exported", definition: taskFlow("Exported", { tags: ["demo"] }) }));
    const { page, problems } = await openEditor("#/flows");
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      row(page, "Exported").getByRole("button", { name: "Export" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), `quelta.flow.${flow.id}.json`);
    const file = path.join(artifacts, download.suggestedFilename());
    await download.saveAs(file);
    const saved = JSON.parse(readFileSync(file, "utf8"));
    assert.equal(saved.id, flow.id);
    assert.equal(saved.name, "Exported");

    const importFile = async (keep) => {
      await page.getByRole("button", { name: "Import flow" }).click();
      await dialog(page).getByLabel("Flow file", { exact: true }).setInputFiles(file);
      await dialog(page).getByLabel(keep ? "Keep the id of the file" : "Give it a new id").check();
      await dialog(page).getByRole("button", { name: "Import" }).click();
    };
    // The name is still taken: the server's refusal is shown in the dialog.
    await importFile(false);
    await dialog(page).getByText("A flow with this name already exists").waitFor();
    await dialog(page).getByRole("button", { name: "Cancel" }).click();

    await server.api("DELETE", `/api/admin/flow/${flow.id}`);
    for (const keep of [false, true]) {
      await page.reload();
      await page.getByRole("button", { name: "Import flow" }).waitFor();
      await importFile(keep);
      await row(page, "Exported").waitFor();
      const list = (await server.api("GET", "/api/admin/flow")).body;
      const imported = list.find((f) => f.name === "Exported");
      assert.deepEqual(imported.tags, ["demo", "imported"]);
      if (keep) assert.equal(imported.id, flow.id);
      else assert.notEqual(imported.id, flow.id);
      await server.api("DELETE", `/api/admin/flow/${imported.id}`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("webhooks: created in the editor, answering on the inbound address; a plain \"OK\" delete succeeds", async () => {
    const flow = await created("flow", server.api("POST", "/api/admin/flow", { name: "Hooked", definition: taskFlow("Hooked") }));
    await created("activate", server.api("GET", `/api/admin/flow/activate/${flow.id}`));
    await created("web flow", server.api("POST", "/api/admin/flow", { name: "Not for hooks", definition: webFlow("Not for hooks") }));
    const { page, problems, api } = await openEditor("#/webhooks");
    await page.getByText("A webhook runs a task or graph flow").waitFor();
    await page.getByRole("button", { name: "New webhook" }).first().click();
    const d = dialog(page);
    // Only task and graph flows are offered.
    await d.getByLabel("Flow", { exact: true }).locator("option", { hasText: "Hooked" }).waitFor({ state: "attached" });
    const offered = await d.getByLabel("Flow", { exact: true }).locator("option").allInnerTexts();
    assert.ok(offered.some((o) => o.startsWith("Hooked")));
    assert.ok(!offered.some((o) => o.startsWith("Not for hooks")));

    // The editor's checks: key pattern, a flow, a token of 16 or more.
    const sentBefore = api().length;
    for (const [key, token, message] of [
      ["bad key!", "", 'The key may hold only letters, digits, "_" and "-"'],
      ["hello-e2e", "too-short", "A token needs at least 16 characters"],
    ]) {
      await d.getByLabel("Key", { exact: true }).fill(key);
      await d.getByLabel("Flow", { exact: true }).selectOption({ label: "Hooked (task, active)" });
      await d.getByLabel("Token", { exact: true }).selectOption("new");
      await d.getByLabel("New token", { exact: true }).fill(token);
      await d.getByRole("button", { name: "Create" }).click();
      await d.getByText(message).waitFor();
    }
    assert.equal(api().length, sentBefore, "a refused form reached the server");
    const secret = "s3cret-token-for-e2e-only";
    await d.getByLabel("New token", { exact: true }).fill(secret);
    await d.getByRole("button", { name: "Create" }).click();
    const r = row(page, "hello-e2e");
    await r.waitFor();
    assert.match(await r.innerText(), /present/);
    assert.ok(!(await page.content()).includes(secret), "the token is shown");
    // The admin address always; the inbound one once the server tells it.
    const address = `${server.url}/w/hello-e2e`;
    assert.ok(await r.getByText(`${server.adminUrl}/w/hello-e2e`).isVisible());
    if (!missing.info) assert.ok(await r.getByText(address).isVisible());

    const call = (auth) =>
      fetch(address, { method: "POST", headers: { "Content-Type": "application/json", ...auth }, body: '{"name":"editor"}' });
    assert.equal((await call({})).status, 401);
    const res = await call({ Authorization: `Bearer ${secret}` });
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(), { hello: "editor" });

    // Editing keeps the token unless asked otherwise.
    await r.getByRole("button", { name: "Edit" }).click();
    assert.equal(await d.getByLabel("Token", { exact: true }).inputValue(), "keep");
    await d.getByLabel("Answer", { exact: true }).selectOption("none");
    await d.getByRole("button", { name: "Save" }).click();
    await d.waitFor({ state: "detached" });
    const patch = api().find((q) => q.method === "PATCH");
    const body = JSON.parse(patch.body);
    assert.equal(patch.path, `/api/admin/webhooks/${body.id}`);
    assert.equal(body.auth_token, secret);
    assert.equal(body.output, "none");
    await shootBoth("#/webhooks", "webhooks", (p) => p.getByRole("table").waitFor());

    // The webhook delete answers the plain text "OK".
    await r.getByRole("button", { name: "Delete" }).click();
    await d.getByText('the webhook "hello-e2e"').waitFor();
    await confirmDelete(page);
    await page.getByRole("status").getByText("Webhook deleted").waitFor();
    await r.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("links: web flows only, a flow must be chosen, the address shown", async () => {
    await created("web flow", server.api("POST", "/api/admin/flow", { name: "Linked page", definition: webFlow("Linked page") }));
    const { page, problems } = await openEditor("#/links");
    await page.getByRole("button", { name: "New link" }).first().click();
    const d = dialog(page);
    await d.getByLabel("Key", { exact: true }).fill("page-e2e");
    await d.getByRole("button", { name: "Create" }).click();
    await d.getByText("Choose the web flow the link serves").waitFor();
    await d.getByLabel("Flow", { exact: true }).locator("option", { hasText: "Linked page" }).waitFor({ state: "attached" });
    const offered = await d.getByLabel("Flow", { exact: true }).locator("option").allInnerTexts();
    assert.ok(!offered.some((o) => o.startsWith("Hooked")));
    await d.getByLabel("Flow", { exact: true }).selectOption({ label: "Linked page (web)" });
    await d.getByRole("button", { name: "Create" }).click();
    const r = row(page, "page-e2e");
    await r.waitFor();
    assert.ok(await r.getByText(`${missing.info ? server.adminUrl : server.url}/l/page-e2e`).isVisible());
    // A link delete answers the JSON null.
    await r.getByRole("button", { name: "Delete" }).click();
    await confirmDelete(page);
    await r.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("dashboard: server information and every webhook and link address", async (t) => {
    if (missing.info) return t.skip(missing.info);
    const flow = (await server.api("GET", "/api/admin/flow")).body.find((f) => f.name === "Hooked");
    await created("webhook", server.api("POST", "/api/admin/webhooks", { key: "dash-e2e", flow_id: flow.id, output: "flow" }));
    const { page, problems, requests } = await openEditor("#/dashboard");
    await page.getByText(`${server.url}/w/dash-e2e`).waitFor();
    assert.ok(await page.getByText(`${server.adminUrl}/w/dash-e2e`).isVisible());
    assert.ok(await page.getByText("Instance").isVisible());
    await page.waitForLoadState("networkidle");
    assert.deepEqual(requests.filter((r) => r.origin !== server.adminUrl), [], "the dashboard reached outside");
    assert.deepEqual(problems, []);
    await page.close();
    await shootBoth("#/dashboard", "dashboard", (p) => p.getByText(`${server.url}/w/dash-e2e`).waitFor());
  });

  it("variables: a secret is masked and kept when the mask goes back", async (t) => {
    if (missing.vars) return t.skip(missing.vars);
    const { page, problems, api } = await openEditor("#/vars");
    await page.getByRole("button", { name: "New variable" }).first().click();
    const d = dialog(page);
    await d.getByLabel("Key", { exact: true }).fill("has space");
    await d.getByRole("button", { name: "Create" }).click();
    await d.getByText('The key may hold only letters, digits, "_" and "-", at most 255 of them').waitFor();
    await d.getByLabel("Key", { exact: true }).fill("api_key");
    await d.getByLabel("Value", { exact: true }).fill("the-real-secret");
    await d.getByLabel("Secret (the value is never shown again)", { exact: true }).check();
    await d.getByLabel("Description", { exact: true }).fill("Key of the partner API");
    await d.getByRole("button", { name: "Create" }).click();
    const r = row(page, "api_key");
    await r.waitFor();
    assert.match(await r.innerText(), /\*{7}/);
    assert.ok(!(await page.content()).includes("the-real-secret"));

    await r.getByRole("button", { name: "Edit" }).click();
    assert.equal(await d.getByLabel("Value", { exact: true }).inputValue(), "*******");
    await d.getByLabel("Description", { exact: true }).fill("Key of the partner API (rotated yearly)");
    await d.getByRole("button", { name: "Save" }).click();
    await d.waitFor({ state: "detached" });
    const patch = JSON.parse(api().find((q) => q.method === "PATCH").body);
    assert.equal(patch.value, "*******");
    await r.getByText("rotated yearly").waitFor();
    assert.deepEqual(problems, []);
    await page.close();
    await shootBoth("#/vars", "variables", (p) => p.getByRole("table").waitFor());
  });

  it("users: passwords never shown, the own account cannot be deleted", async (t) => {
    if (missing.users) return t.skip(missing.users);
    const { page, problems } = await openEditor("#/users");
    const own = row(page, server.username);
    await own.waitFor();
    assert.ok(await own.getByRole("button", { name: "Delete" }).isDisabled());
    await page.getByRole("button", { name: "New user" }).click();
    const d = dialog(page);
    await d.getByLabel("User name", { exact: true }).fill("second-user");
    await d.getByLabel("Password", { exact: true }).fill("abc");
    await d.getByRole("button", { name: "Create" }).click();
    await d.getByText("A password needs 5 to 72 bytes").waitFor();
    await d.getByLabel("Password", { exact: true }).fill("second-password");
    await d.getByRole("button", { name: "Create" }).click();
    const r = row(page, "second-user");
    await r.waitFor({ timeout: LOGIN_MS }); // the password is hashed first
    await r.getByRole("button", { name: "Edit" }).click();
    assert.equal(await d.getByLabel("New password", { exact: true }).inputValue(), "");
    await d.getByRole("button", { name: "Cancel" }).click();
    await r.getByRole("button", { name: "Delete" }).click();
    await confirmDelete(page);
    await r.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("schedules: a bad cron shows the server's text; recurring and once-off lists", async (t) => {
    if (missing.schedules) return t.skip(missing.schedules);
    const { page, problems } = await openEditor("#/schedules");
    await page.getByRole("button", { name: "New schedule" }).first().click();
    const d = dialog(page);
    await d.getByLabel("Name", { exact: true }).fill("every-morning");
    await d.getByLabel("Flow", { exact: true }).selectOption({ label: "Hooked (task, active)" });
    await d.getByLabel("Cron", { exact: true }).fill("@every 3s");
    await d.getByRole("button", { name: "Create" }).click();
    await d.getByText(/^Invalid cron spec: /).waitFor();
    await d.getByLabel("Cron", { exact: true }).fill("0 7 * * 1-5");
    await d.getByRole("button", { name: "Create" }).click();
    await page.getByRole("region", { name: "Recurring" }).getByRole("row").filter({ hasText: "every-morning" }).waitFor();

    await page.getByRole("button", { name: "New schedule" }).first().click();
    await d.getByLabel("Name", { exact: true }).fill("just-once");
    await d.getByLabel("Flow", { exact: true }).selectOption({ label: "Hooked (task, active)" });
    await d.getByLabel("Once-off (runs one time)", { exact: true }).check();
    await d.getByLabel("Active", { exact: true }).uncheck();
    await d.getByRole("button", { name: "Create" }).click();
    await page.getByRole("region", { name: "Once-off" }).getByRole("row").filter({ hasText: "just-once" }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
    await shootBoth("#/schedules", "schedules", (p) => p.getByText("every-morning").waitFor());
  });

  it("event triggers: create, edit, delete", async (t) => {
    if (missing.triggers) return t.skip(missing.triggers);
    const { page, problems } = await openEditor("#/triggers");
    await page.getByRole("button", { name: "New event trigger" }).first().click();
    const d = dialog(page);
    await d.getByLabel("Name", { exact: true }).fill("on-orders");
    await d.getByLabel("Event type", { exact: true }).fill("order.created");
    await d.getByLabel("Priority", { exact: true }).fill("2000");
    await d.getByLabel("Flow", { exact: true }).selectOption({ label: "Hooked (task, active)" });
    await d.getByRole("button", { name: "Create" }).click();
    await d.getByText("The priority is a whole number from -1000 to 1000").waitFor();
    await d.getByLabel("Priority", { exact: true }).fill("5");
    await d.getByRole("button", { name: "Create" }).click();
    const r = row(page, "on-orders");
    await r.waitFor();
    await r.getByRole("button", { name: "Edit" }).click();
    await d.getByLabel("Event type", { exact: true }).fill("order.paid");
    await d.getByRole("button", { name: "Save" }).click();
    await r.getByText("order.paid").waitFor();
    await r.getByRole("button", { name: "Delete" }).click();
    await confirmDelete(page);
    await r.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("events: types with counts, filters, one event's data", async (t) => {
    if (missing.events) return t.skip(missing.events);
    // A failed log-in stores an "auth.error" event holding the user name sent.
    await fetch(`${server.adminUrl}/api/public/authenticate`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: server.username, password: "wrong-for-events" }),
    });
    const { page, problems, api } = await openEditor("#/events");
    const types = page.getByRole("region", { name: "Types" });
    await types.getByRole("button", { name: "auth.error" }).click();
    await page.waitForLoadState("networkidle");
    const list = api().filter((r) => r.path.startsWith("/api/admin/events?"));
    const last = new URL(list.at(-1).path, server.adminUrl).searchParams;
    assert.equal(last.get("limit"), "30");
    assert.equal(last.get("kind"), "sys");
    assert.equal(last.get("type"), "auth.error");
    await page.getByRole("region", { name: "List" }).getByRole("row").filter({ hasText: "auth.error" }).first().getByRole("link").click();
    const data = JSON.parse(await page.getByLabel("Event data", { exact: true }).innerText());
    assert.equal(data.reason, "invalid password");
    assert.deepEqual(problems, []);
    await page.close();
    await shootBoth("#/events", "events", (p) => p.getByRole("region", { name: "Types" }).getByRole("table").waitFor());
  });

  it("stores: prefixes, items by key pattern, one item, delete", async (t) => {
    if (missing.stores) return t.skip(missing.stores);
    const def = {
      id: "0f5e3a2c-7b1d-4e8a-9c6f-2d4b8a1e3c57",
      name: "Fills the store",
      mode: "task",
      task_levels: [{ id: "l1", order: 1, name: "one" }],
      nodes: ["alpha", "beta"].map((key, i) => ({
        id: `s${i}`, type: "kv_set", version: "0", name: key, stack_level_id: "l1", stack_level_pos: i + 1,
        input_flow: i === 0, config: { prefix: "e2e-store", key, input_json: JSON.stringify({ key }) },
      })),
    };
    await created("store run", server.api("POST", "/api/admin/flow/run/task", { definition: def, data: {} }));
    const { page, problems } = await openEditor("#/stores");
    await page.getByRole("link", { name: "e2e-store" }).click();
    await page.getByLabel("Key pattern", { exact: true }).fill("al*");
    await page.getByRole("button", { name: "Search" }).click();
    await row(page, "beta").waitFor({ state: "detached" });
    await page.getByRole("link", { name: "alpha" }).click();
    assert.deepEqual(JSON.parse(await page.getByLabel("Stored value", { exact: true }).innerText()), { key: "alpha" });
    await page.getByRole("button", { name: "Delete" }).click();
    await confirmDelete(page);
    await page.getByRole("heading", { name: "e2e-store" }).waitFor();
    await row(page, "beta").waitFor();
    assert.equal(await row(page, "alpha").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("editor safety", () => {
  it("server texts are shown as text: a flow name, a variable description, an event's data run nothing", async () => {
    await created("probe flow", server.api("POST", "/api/admin/flow", { name: PROBE, definition: taskFlow(PROBE) }));
    if (!missing.vars) {
      await created("probe variable", server.api("POST", "/api/admin/vars", { key: "probe", value: PROBE, is_secret: false, description: PROBE }));
    }
    // The user name of a failed log-in lands in the data of an "auth.error" event.
    await fetch(`${server.adminUrl}/api/public/authenticate`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: PROBE, password: "x" }),
    });
    const views = ["#/flows"];
    if (!missing.vars) views.push("#/vars");
    for (const hash of views) {
      const { page, problems } = await openEditor(hash);
      await page.getByText(PROBE).first().waitFor();
      assert.equal(await page.locator("main img, main script, main svg").count(), 0, hash);
      assert.equal(await page.evaluate(() => window.__xss), undefined, hash);
      assert.deepEqual(problems, []);
      await page.close();
    }
    const flow = (await server.api("GET", "/api/admin/flow")).body.find((f) => f.name === PROBE);
    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    await page.getByRole("heading", { name: PROBE }).waitFor();
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(problems, []);
    await page.close();
    if (!missing.events) {
      const events = (await server.api("GET", "/api/admin/events?type=auth.error&limit=200")).body.data;
      const ev = events[0];
      const one = await openEditor(`#/events/${ev.id}`);
      const data = JSON.parse(await one.page.getByLabel("Event data", { exact: true }).innerText());
      assert.equal(data.username, PROBE);
      assert.equal(await one.page.evaluate(() => window.__xss), undefined);
      assert.deepEqual(one.problems, []);
      await one.page.close();
    }
  });
});
