// Run history in the editor, in a real browser (Debian's chromium, headless)
// against a real `quelta server` (QUELTA_BIN) on a fresh database of the
// cluster named by PGHOST/PGPORT/PGUSER: a failed webhook call recorded,
// listed in its flow's Runs tab, opened with the failing node marked on the
// revision that ran, and opened as a test run; the "Run history" setting;
// and publishing a newer revision while its webhook keeps answering. The
// Runs screen's filters, paging, empty and error states and a run's page
// with cut data and a gone revision are shown against a fake of the two runs
// routes in the page, which makes the states the server makes only with
// much data. axe-core checks each screen; screenshots at 1440 and 768 px and
// the server's log go to QUELTA_BROWSER_ARTIFACTS.

import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { axeViolations, created, openEditorPage, row, startEditorSession, stopEditorSession } from "./editor_page.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.QUELTA_BROWSER_ARTIFACTS ?? path.join(here, "artifacts", "runs");

const WIDE = { width: 1440, height: 900 };
const NARROW = { width: 768, height: 1024 };

let server, browser;

before(async () => {
  ({ server, browser } = await startEditorSession(artifacts));
});

after(() => stopEditorSession({ server, browser }, artifacts));

const openEditor = (hash, viewport = WIDE) => openEditorPage(browser, server.adminUrl, hash, { session: server.token, viewport });
const shoot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
const runsRegion = (page) => page.getByRole("region", { name: "Runs" });
const ranRegion = (page) => page.getByRole("region", { name: "Definition that ran" });
const testPanel = (page) => page.getByRole("region", { name: "Test run" });

const js = (id, name, code, extra = {}) => ({ id, type: "javascript", version: "0", name, config: { code }, ...extra });

// A task flow of two levels: "check" passes its input on, "send" fails when
// the body has an order.
const failingTask = (name) => ({
  name,
  mode: "task",
  task_levels: [{ id: "l1", order: 1, name: "one" }, { id: "l2", order: 2, name: "two" }],
  nodes: [
    js("check", "check", "$out = $in;", { stack_level_id: "l1", stack_level_pos: 1, input_flow: true }),
    js("send", "send", "if ($in.body.order) throw new Error('no stock for order ' + $in.body.order); $out = $in;", {
      stack_level_id: "l2", stack_level_pos: 1, input_node_id: "check",
    }),
  ],
});

// A graph flow whose node "send" (a status node) ends the run with an error
// when the body has an order: it refuses the 3XX status "check" gives it.
const failingGraph = (name) => ({
  name,
  mode: "graph",
  nodes: [
    js("check", "check", "$out = {code: $in.body.order ? '301' : '200'};", { pos: { x: 0, y: 0 } }),
    { id: "send", type: "status", version: "0", name: "send", config: { status: "ok", message: "sent", http_status: "${in:code}" }, pos: { x: 300, y: 0 } },
  ],
  connections: [{ id: "c1", src_id: "check", src_key: "out", dst_id: "send", dst_key: "in" }],
});

async function newFlow(definition) {
  return created("flow", server.api("POST", "/api/admin/flow", { name: definition.name, definition }));
}

// ---- A fake of GET /api/admin/runs and /api/admin/runs/:id in the page ----

function fakeRun(flow, n, over = {}) {
  const failed = n % 3 === 0;
  return {
    id: `run-${n}`, flow_id: flow.id, flow_name: flow.name, revision: flow.revision, source: "webhook", webhook_key: "orders",
    link_key: null, trigger_id: null, event_id: null, started_at: new Date(Date.UTC(2026, 11, 17, 10, 0, 60 - n)).toISOString(),
    duration_ms: 1500 + n, status: failed ? "error" : "ok", status_message: failed ? "node failed" : "", http_status: failed ? 500 : 200,
    failed_node_id: failed ? "send" : null, error: failed ? "no stock for order 7" : null, stats: { nodes_run: 2 },
    ...over,
  };
}

// Answers the page's runs requests from `runs` (newest first) and `details`
// (by id), as the server would; records each list query. A "from" after
// "to" is refused as the server refuses a bad query value.
async function fakeRunRoutes(page, runs, details) {
  const asked = [];
  await page.route(/\/api\/admin\/runs(\?|\/|$)/, async (route) => {
    const u = new URL(route.request().url());
    const id = decodeURIComponent(u.pathname.split("/api/admin/runs")[1].replace(/^\//, ""));
    const json = (status, body) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
    if (id) return details[id] ? json(200, details[id]) : json(404, { error: "Not found" });
    const q = Object.fromEntries(u.searchParams);
    asked.push(q);
    if (q.from && q.to && q.from > q.to) return json(422, { error: "from must not be after to" });
    const chosen = runs.filter((r) => (!q.flow || r.flow_id === q.flow) && (!q.status || r.status === q.status) && (!q.source || r.source === q.source));
    const page = Number(q.page ?? 1);
    const limit = Number(q.limit ?? 50);
    return json(200, { page, limit, total: chosen.length, data: chosen.slice((page - 1) * limit, page * limit) });
  });
  return asked;
}

describe("runs screens", () => {
  it("lists runs newest first with filters and paging, and shows the empty and error states", async () => {
    const flow = await newFlow(failingTask("Orders (runs test)"));
    const quiet = await newFlow(failingTask("Quiet (runs test)"));
    const runs = Array.from({ length: 60 }, (_, i) => fakeRun(flow, i + 1));
    const { page, problems } = await openEditor("#/dashboard");
    const asked = await fakeRunRoutes(page, runs, {});
    await page.getByRole("navigation", { name: "Sections" }).getByRole("link", { name: "Runs" }).click();
    await page.getByText("Page 1 of 2 (60 runs)").waitFor();
    const rows = runsRegion(page).getByRole("row");
    assert.equal(await rows.count(), 51);
    const first = await rows.nth(1).getByRole("cell").allInnerTexts();
    assert.deepEqual(first.map((t) => t.trim()), ["OK", flow.name, "Webhook orders", new Date(runs[0].started_at).toLocaleString(), "1.5 s", "200"]);
    await shoot(page, "runs-desktop");
    assert.deepEqual(await axeViolations(page), []);

    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("Page 2 of 2 (60 runs)").waitFor();
    // The pager's text can show the new page a moment before the table's rows.
    await rows.nth(10).waitFor();
    await rows.nth(11).waitFor({ state: "detached" });
    assert.equal(await rows.count(), 11);

    // A filter starts again at page 1 and goes to the server.
    await page.getByLabel("Status", { exact: true }).selectOption("error");
    await page.getByText("Page 1 of 1 (20 runs)").waitFor();
    assert.deepEqual(asked.at(-1), { status: "error", page: "1", limit: "50" });
    await page.getByLabel("Flow", { exact: true }).selectOption({ label: `${quiet.name} (task)` });
    await page.getByText("No runs match the filters.").waitFor();
    assert.equal(asked.at(-1).flow, quiet.id);

    // A refused query shows the server's text, not an empty list.
    await page.getByRole("button", { name: "Clear filters" }).click();
    await page.getByText("Page 1 of 2 (60 runs)").waitFor();
    await page.getByLabel("Started from", { exact: true }).fill("2026-12-17T12:00");
    await page.getByLabel("Started until", { exact: true }).fill("2026-12-17T11:00");
    await page.getByRole("alert").filter({ hasText: "from must not be after to" }).waitFor();
    assert.equal(await runsRegion(page).getByRole("table").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();

    // No runs at all: the list says what it is for.
    const empty = await openEditor("#/runs", NARROW);
    await fakeRunRoutes(empty.page, [], {});
    await empty.page.reload();
    await empty.page.getByText(/^No runs are recorded yet/).waitFor();
    await shoot(empty.page, "runs-empty-768");
    assert.deepEqual(await axeViolations(empty.page), []);
    await empty.page.close();
  });

  it("shows a run's page: the failing node marked, cut data, a gone revision, and Open as test run", async () => {
    const flow = await newFlow(failingTask("Cut orders (runs test)"));
    const input = { method: "POST", headers: { "content-type": "application/json" }, query: {}, body: { order: 7 } };
    const detail = {
      ...fakeRun(flow, 3),
      input: { id: "e1", data: input, meta: {} },
      output: '{"error": "no stock for order 7", "log": "aaaaaaaa',
      data_cut: true,
      definition: failingTask(flow.name),
      trace: [
        { data: null, data_kept: false, meta: { dst_node_id: "check", dst_node_key: "in" } },
        { data: input, meta: { src_node_id: "check", src_node_key: "out", dst_node_id: "send", dst_node_key: "in" } },
      ],
    };
    const gone = { ...fakeRun(flow, 6), input: null, output: null, trace: null, data_cut: false, definition: null };
    for (const [viewport, size] of [[WIDE, "desktop"], [NARROW, "768"]]) {
      const { page, problems } = await openEditor("#/dashboard", viewport);
      await fakeRunRoutes(page, [detail, gone], { [detail.id]: detail, [gone.id]: gone });
      await page.goto(`${server.adminUrl}/#/runs/${detail.id}`);
      await page.getByRole("heading", { name: `Run of ${flow.name} Error` }).waitFor();
      await page.getByRole("note").filter({ hasText: "larger than the history keeps" }).waitFor();
      assert.equal(await ranRegion(page).locator(".node-card.has-issue").getAttribute("data-node-id"), "send");
      // The revision that ran is shown, not edited.
      assert.equal(await ranRegion(page).getByRole("button", { name: "Add level" }).count(), 0);
      assert.equal(await ranRegion(page).locator('[draggable="true"]').count(), 0);
      await page.getByRole("region", { name: "Output" }).getByText("Cut: the first bytes").waitFor();
      // A step whose data was not kept says so instead of showing null.
      const trace = page.getByRole("list", { name: "Trace" });
      await trace.getByRole("button", { name: /^1\. flow input → check\.in/ }).click();
      await trace.getByText(`Data kept only when the flow's run history setting is "Always".`).waitFor();
      assert.equal(await trace.locator("pre").count(), 0);
      // A trace entry selects the node it reached.
      await trace.getByRole("button", { name: /^2\. check\.out → send\.in/ }).click();
      await ranRegion(page).locator('.node-card.selected[data-node-id="send"]').waitFor();
      await shoot(page, `run-page-${size}`);
      assert.deepEqual(await axeViolations(page), [], size);
      assert.deepEqual(problems, []);
      await page.close();
    }

    const { page, problems } = await openEditor("#/dashboard");
    await fakeRunRoutes(page, [detail, gone], { [detail.id]: detail, [gone.id]: gone });
    await page.goto(`${server.adminUrl}/#/runs/${gone.id}`);
    await page.getByText("The definition of this revision is no longer kept.").waitFor();
    assert.ok(await page.getByRole("button", { name: "Open as test run" }).isDisabled());
    await page.getByText("No input was recorded for this run.").waitFor();
    await page.goto(`${server.adminUrl}/#/runs/missing`);
    await page.getByRole("alert").filter({ hasText: "Not found" }).waitFor();

    // Open as test run: the flow's editor with the run's input in its test panel.
    await page.goto(`${server.adminUrl}/#/runs/${detail.id}`);
    await page.getByRole("button", { name: "Open as test run" }).click();
    await testPanel(page).waitFor();
    assert.match(page.url(), new RegExp(`#/flows/${flow.id}/view$`));
    const text = await testPanel(page).getByRole("textbox", { name: "Input (JSON)" }).innerText();
    assert.deepEqual(JSON.parse(text), input);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("a flow's runs", () => {
  it("lists the flow's own runs in its Runs tab and opens one there", async () => {
    const flow = await newFlow(failingTask("Tabbed (runs test)"));
    const run = { ...fakeRun(flow, 3), input: { data: { body: {} } }, output: null, trace: [], data_cut: false, definition: failingTask(flow.name) };
    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`, NARROW);
    const asked = await fakeRunRoutes(page, [run], { [run.id]: run });
    const tabs = page.getByRole("navigation", { name: "Flow views" });
    assert.equal(await tabs.getByRole("link", { name: "Flow" }).getAttribute("aria-current"), "page");
    await tabs.getByRole("link", { name: "Runs" }).click();
    await page.getByText("Page 1 of 1 (1 runs)").waitFor();
    assert.equal(asked.at(-1).flow, flow.id);
    assert.deepEqual(await runsRegion(page).getByRole("columnheader").allInnerTexts(), ["Status", "Source", "Started", "Duration", "HTTP status"]);
    await runsRegion(page).getByRole("row").nth(1).getByRole("link").click();
    await page.getByRole("heading", { level: 2, name: /^Run of Tabbed/ }).waitFor();
    assert.match(page.url(), new RegExp(`#/flows/${flow.id}/runs/run-3$`));
    assert.equal(await tabs.getByRole("link", { name: "Runs" }).getAttribute("aria-current"), "page");
    await ranRegion(page).locator('.node-card.has-issue[data-node-id="send"]').waitFor();
    await page.getByText("The trace is empty.").waitFor();
    await shoot(page, "flow-run-page-768");
    await page.getByRole("link", { name: "← Runs of this flow" }).click();
    await page.getByText("Page 1 of 1 (1 runs)").waitFor();
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("records a failed webhook call, lists it in the flow's Runs tab and opens it as a test run", async () => {
    const flow = await newFlow(failingGraph("Hooked orders (runs test)"));
    await created("activate", server.api("GET", `/api/admin/flow/activate/${flow.id}`));
    await created("webhook", server.api("POST", "/api/admin/webhooks", { key: "orders-runs", flow_id: flow.id, output: "flow", auth_token: null }));
    const call = await fetch(`${server.url}/w/orders-runs`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ order: 7 }) });
    assert.equal(call.status, 400, await call.text());

    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    await page.getByRole("navigation", { name: "Flow views" }).getByRole("link", { name: "Runs" }).click();
    // Recording is off the request path: the run shows up shortly after.
    const failed = row(page, "Error");
    for (let i = 0; i < 50 && (await failed.count()) === 0; i++) {
      await page.waitForTimeout(200);
      await runsRegion(page).getByRole("button", { name: "Refresh" }).click();
    }
    assert.deepEqual((await failed.getByRole("cell").allInnerTexts()).map((t) => t.trim()).filter((t, i) => i !== 2 && i !== 3), ["Error", "Webhook orders-runs", "400"]);
    await shoot(page, "flow-runs-desktop");
    assert.deepEqual(await axeViolations(page), []);
    await failed.getByRole("link").click();
    await ranRegion(page).locator('.graph-node.has-issue[data-node-id="send"]').waitFor();
    // The canvas of the revision that ran can be looked at, not edited.
    assert.equal(await ranRegion(page).getByRole("button", { name: "Lock" }).count(), 0);
    assert.equal(await ranRegion(page).locator(".react-flow__node.draggable").count(), 0);
    await page.getByRole("alert").filter({ hasText: "3XX" }).waitFor();
    const input = JSON.parse(await page.getByRole("region", { name: "Input" }).getByLabel("Input").innerText());
    assert.deepEqual(input.body, { order: 7 });
    await shoot(page, "flow-run-page-desktop");

    await page.getByRole("button", { name: "Open as test run" }).click();
    const text = await testPanel(page).getByRole("textbox", { name: "Input (JSON)" }).innerText();
    assert.deepEqual(JSON.parse(text).body, { order: 7 });
    await testPanel(page).getByRole("button", { name: "Run", exact: true }).click();
    await testPanel(page).getByText(/Failed at node/).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("keeps the Run history setting in the definition, with its note on personal data", async () => {
    const flow = await newFlow(failingTask("Recorded (runs test)"));
    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    await page.getByRole("button", { name: "Flow settings" }).click();
    const setting = page.getByLabel("Run history", { exact: true });
    assert.equal(await setting.inputValue(), "on_error");
    await page.getByText("may hold personal data").waitFor();
    await setting.selectOption("always");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Flow saved").waitFor();
    const saved = (await server.api("GET", `/api/admin/flow/${flow.id}`)).body.definition;
    assert.equal(saved.conf.run_history, "always");
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("publishing", () => {
  it("publishes the newer revision of an active flow while its webhook keeps answering", async () => {
    const versioned = (v) => ({
      name: "Versioned (runs test)",
      mode: "task",
      task_levels: [{ id: "l1", order: 1, name: "one" }],
      nodes: [js("answer", "answer", `$out = {version: ${v}};`, { stack_level_id: "l1", stack_level_pos: 1, input_flow: true })],
    });
    const flow = await newFlow(versioned(1));
    await created("activate", server.api("GET", `/api/admin/flow/activate/${flow.id}`));
    await created("webhook", server.api("POST", "/api/admin/webhooks", { key: "versioned-runs", flow_id: flow.id, output: "flow", auth_token: null }));
    await created("save v2", server.api("PATCH", `/api/admin/flow/${flow.id}`, { ...flow, definition: { ...versioned(2), id: flow.id } }));

    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    const next = flow.revision + 1;
    await page.getByText(`Revision ${next} saved · revision ${flow.revision} is live`).waitFor();

    // The webhook is called one request after the other from before the
    // publish until after it; every answer is a success, and once the new
    // revision answers the old one never does again.
    const answers = [];
    let polling = true;
    const poll = (async () => {
      while (polling) {
        const r = await fetch(`${server.url}/w/versioned-runs`, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
        const text = await r.text();
        answers.push({ status: r.status, version: r.ok ? JSON.parse(text).version : text });
      }
    })();
    const answered = async (n) => {
      while (answers.length < n) await page.waitForTimeout(20);
    };
    try {
      await answered(5);
      await page.getByRole("button", { name: `Publish revision ${next}` }).click();
      await page.getByText(`Revision ${next} · live`).waitFor();
      await answered(answers.length + 5);
    } finally {
      polling = false;
      await poll;
    }

    assert.deepEqual(answers.filter((a) => a.status !== 200), []);
    const versions = answers.map((a) => a.version);
    assert.equal(versions[0], 1);
    assert.equal(versions.at(-1), 2);
    assert.equal(versions.indexOf(1, versions.indexOf(2)), -1, `answers went back to revision ${flow.revision}: ${versions.join()}`);
    assert.equal(await page.getByRole("button", { name: /^Publish revision/ }).count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
