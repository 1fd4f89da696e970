// The editor at work in a real browser (Debian's chromium, headless) against a
// real `quelta server` (QUELTA_BIN) on a fresh database of the cluster named by
// PGHOST/PGPORT/PGUSER: the graph canvas at 768 px and at desktop width, the
// code editor's syntax check, test runs started with Ctrl+Enter and the node
// a failed run names, saving a flow as a copy, the revision that is live,
// schedules' next run, the webhooks table, and an accessibility check (axe-core)
// of every screen. Screenshots at 1440x900 and 768 px wide go to
// QUELTA_BROWSER_ARTIFACTS with the server's log.

import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { axeViolations, created, dialog, fillCode, openEditorPage, row, startEditorSession, stopEditorSession } from "./editor_page.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.QUELTA_BROWSER_ARTIFACTS ?? path.join(here, "artifacts", "editor_usability");

const WIDE = { width: 1440, height: 900 };
const NARROW = { width: 768, height: 1024 };

let server, browser, token;

before(async () => {
  ({ server, browser } = await startEditorSession(artifacts));
  token = server.token;
});

after(() => stopEditorSession({ server, browser }, artifacts));

const openEditor = (hash, viewport = WIDE, session = token) => openEditorPage(browser, server.adminUrl, hash, { viewport, session });
const shoot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
const props = (page) => page.getByRole("complementary", { name: "Properties" });
const testPanel = (page) => page.getByRole("region", { name: "Test run" });

async function newFlow(definition) {
  return created("flow", server.api("POST", "/api/admin/flow", { name: definition.name, definition }));
}

const js = (id, name, code, extra = {}) => ({ id, type: "javascript", version: "0", name, config: { code }, ...extra });

// A graph flow of two script nodes set far apart, so that fitting it matters.
const wideGraph = (name) => ({
  name,
  mode: "graph",
  nodes: [js("first", "first", "$out = $in;", { pos: { x: 0, y: 0 } }), js("second", "second", "$out = $in;", { pos: { x: 1400, y: 700 } })],
  connections: [{ id: "c1", src_id: "first", src_key: "out", dst_id: "second", dst_key: "in" }],
});

// Every connection drawn starts at the outer edge of its output port and ends
// at that of its input port, on screen, whichever form the cards take.
async function assertConnectionsMeetPorts(page) {
  const ends = await page.evaluate(() => {
    const viewport = new DOMMatrix(getComputedStyle(document.querySelector(".react-flow__viewport")).transform);
    const origin = document.querySelector(".react-flow").getBoundingClientRect();
    const toScreen = (x, y) => [origin.left + viewport.e + x * viewport.a, origin.top + viewport.f + y * viewport.a];
    return [...document.querySelectorAll(".react-flow__edge")].map((edge) => {
      const numbers = edge.querySelector(".react-flow__edge-path").getAttribute("d").match(/-?[\d.]+/g).map(Number);
      const port = (type, side) => {
        const [node, key] = edge.getAttribute("aria-label").match(/Connection (\S+)\.(\S+) to (\S+)\.(\S+)/).slice(type === "source" ? 1 : 3);
        const r = document.querySelector(`[data-node-id="${node}"] .${type}[data-handleid="${key}"]`).getBoundingClientRect();
        return [side === "right" ? r.right : r.left, r.top + r.height / 2];
      };
      return { from: [toScreen(numbers[0], numbers[1]), port("source", "right")], to: [toScreen(...numbers.slice(-2)), port("target", "left")] };
    });
  });
  assert.ok(ends.length > 0, "connections drawn");
  for (const { from, to } of ends) {
    for (const [drawn, port] of [from, to]) {
      assert.ok(Math.hypot(drawn[0] - port[0], drawn[1] - port[1]) < 1.5, `a connection ends at ${drawn}, its port is at ${port}`);
    }
  }
}

// The canvas's zoom, read from the transform of its viewport.
const zoom = (page) => page.locator(".react-flow__viewport").evaluate((el) => new DOMMatrix(getComputedStyle(el).transform).a);

function inside(inner, outer) {
  return inner.x >= outer.x - 1 && inner.y >= outer.y - 1 && inner.x + inner.width <= outer.x + outer.width + 1 && inner.y + inner.height <= outer.y + outer.height + 1;
}

describe("graph canvas", () => {
  for (const [viewport, size] of [[NARROW, "768"], [WIDE, "desktop"]]) {
    it(`at ${size} px: opens fitted to the flow, with labelled controls and a minimap, and places a new node in view`, async () => {
      const flow = await newFlow(wideGraph(`Wide graph ${size}`));
      const { page, problems } = await openEditor(`#/flows/${flow.id}/view`, viewport);
      const canvas = page.locator(".graph-canvas");
      await page.locator('[data-node-id="second"]').waitFor();
      const box = await canvas.boundingBox();
      assert.ok(box.height >= 400, `canvas ${box.height} px high`);
      assert.ok(box.width >= 450, `canvas ${box.width} px wide`);
      // Both nodes in view, so the flow was fitted, and not blown up past its natural size.
      await page.waitForFunction(() => {
        const pane = document.querySelector(".graph-canvas").getBoundingClientRect();
        return [...document.querySelectorAll(".react-flow__node")].every((n) => {
          const r = n.getBoundingClientRect();
          return r.left >= pane.left && r.right <= pane.right && r.top >= pane.top && r.bottom <= pane.bottom;
        });
      });
      assert.ok((await zoom(page)) <= 1);

      const controls = page.getByRole("toolbar", { name: "Canvas" });
      for (const name of ["Zoom in", "Zoom out", "Fit view", "Lock"]) {
        const button = controls.getByRole("button", { name, exact: true });
        assert.ok(await button.isVisible(), name);
        const icon = await button.locator("svg").boundingBox();
        assert.ok(icon && icon.width > 8, `${name} shows its icon`);
      }
      const before = await zoom(page);
      await controls.getByRole("button", { name: "Zoom in" }).click();
      await page.waitForFunction((z) => new DOMMatrix(getComputedStyle(document.querySelector(".react-flow__viewport")).transform).a > z, before);
      await controls.getByRole("button", { name: "Lock" }).click();
      await controls.getByRole("button", { name: "Unlock" }).waitFor();
      assert.equal(await page.locator(".react-flow__node.draggable").count(), 0);
      await controls.getByRole("button", { name: "Unlock" }).click();
      assert.ok(await page.getByRole("img", { name: "Minimap of the flow" }).isVisible());

      await page.getByRole("button", { name: "Add JS code", exact: true }).click();
      await page.locator(".react-flow__node").nth(2).waitFor();
      const added = await page.locator('[data-node-id^="javascript"]').boundingBox();
      assert.ok(inside(added, await canvas.boundingBox()), `the new node at ${JSON.stringify(added)} is in view`);
      await shoot(page, `graph-canvas-${size}`);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  // The canvas is told each card's size and ports instead of measuring them:
  // a long name must not grow its card, and every connection must meet the
  // ports it joins, those of a pasted node too.
  it("draws connections from port to port, and a long name leaves the card's size alone", async () => {
    const def = wideGraph("Ports");
    def.nodes[0].name = "A name long enough to fill two lines of a card and more besides";
    def.nodes[1].pos = { x: 400, y: 80 };
    const flow = await newFlow(def);
    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    await page.locator(".react-flow__edge-path").first().waitFor();
    await page.locator('[data-node-id="first"]').click();
    await page.locator('[data-node-id="second"]').click({ modifiers: ["Shift"] });
    await page.keyboard.press("Control+d");
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__edge-path").length === 2);
    const cards = await page.evaluate(() => [...document.querySelectorAll(".react-flow__node")].map((n) => `${n.offsetWidth}x${n.offsetHeight}`));
    assert.equal(new Set(cards).size, 1, `card sizes ${cards}`);
    await assertConnectionsMeetPorts(page);
    assert.deepEqual(problems, []);
    await page.close();
  });

  // At a zoom too small to read a card, it is drawn as its box and ports
  // only; its ports keep their names, so connections and screen readers are
  // served alike, and zooming back in brings the texts back.
  it("draws cards without their texts at a zoom too small to read them, and in full when zoomed in", async () => {
    const flow = await newFlow(wideGraph("Brief cards"));
    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    const controls = page.getByRole("toolbar", { name: "Canvas" });
    const card = page.locator('[data-node-id="first"]');
    await card.waitFor();
    // Clicks a zoom button until the zoom passes `bound`, one step's change at a time.
    const zoomPast = async (name, bound) => {
      for (let step = 0; step < 20; step++) {
        const z = await zoom(page);
        if (name === "Zoom in" ? z > bound : z < bound) return;
        await controls.getByRole("button", { name, exact: true }).click();
        await page.waitForFunction((was) => new DOMMatrix(getComputedStyle(document.querySelector(".react-flow__viewport")).transform).a !== was, z);
      }
      assert.fail(`the zoom did not pass ${bound}`);
    };

    await zoomPast("Zoom out", 0.25);
    await page.locator(".graph-node.brief").nth(1).waitFor();
    assert.equal(await page.locator(".graph-node-title, .node-type").count(), 0);
    assert.equal(await card.innerText(), "");
    assert.equal(await page.getByRole("img", { name: "first output out" }).count(), 1);
    assert.equal(await page.getByRole("img", { name: "second input in" }).count(), 1);
    assert.equal(await page.locator(".react-flow__edge").count(), 1);
    // The brief form's ports are plain dots in the card's flow: the
    // connection still meets them, after the canvas has measured them too.
    await assertConnectionsMeetPorts(page);
    await card.click();
    await page.locator('.graph-node.brief.selected[data-node-id="first"]').waitFor();
    assert.deepEqual(await axeViolations(page), []);

    await zoomPast("Zoom in", 0.3);
    await card.locator(".node-type").getByText("JS code").waitFor();
    assert.equal(await card.locator(".badge.head").innerText(), "Head");
    assert.match(await card.locator(".node-name").innerText(), /first$/);
    assert.equal(await page.locator(".graph-node.brief").count(), 0);
    assert.equal(await page.locator('.graph-node.selected[data-node-id="first"]').count(), 1);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("code editor", () => {
  it("is twelve lines high, wraps, goes full screen, and marks a syntax error that the issue list names at its node", async () => {
    const flow = await newFlow({
      name: "Broken script",
      mode: "task",
      task_levels: [{ id: "l1", order: 1, name: "one" }],
      nodes: [js("compose", "compose", "$out = {text: 'x' + ;", { stack_level_id: "l1", stack_level_pos: 1, input_flow: true })],
    });
    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    const issue = page.getByRole("region", { name: "Validation issues" }).getByRole("button", { name: /^Node compose: Code has a syntax error at line 1, column 21/ });
    await issue.waitFor();
    const card = page.getByRole("region", { name: "Flow" }).getByRole("button", { name: /^compose/ });
    assert.match(await card.getAttribute("class"), /has-issue/);
    // Validate takes the editor's own finding into account: no "No issues found".
    await page.getByRole("button", { name: "Validate" }).click();
    await page.getByRole("button", { name: "Validate" }).isEnabled();
    await page.waitForTimeout(300);
    assert.equal(await page.getByText("No issues found").count(), 0);

    await issue.click();
    const editor = props(page).locator(".code-editor");
    await editor.locator(".cm-lintRange-error").waitFor();
    const lineHeight = await editor.locator(".cm-line").first().evaluate((l) => l.getBoundingClientRect().height);
    const height = (await editor.boundingBox()).height;
    assert.ok(height >= 12 * lineHeight, `code editor ${height} px high, lines ${lineHeight} px`);
    assert.equal(await editor.evaluate((e) => getComputedStyle(e).resize), "vertical");

    await fillCode(props(page), "Code", `$out = {text: '${"long words ".repeat(30)}'};`);
    await editor.locator(".cm-lintRange-error").waitFor({ state: "detached" });
    await issue.waitFor({ state: "detached" });
    const scroller = editor.locator(".cm-scroller");
    assert.ok(await scroller.evaluate((s) => s.scrollWidth <= s.clientWidth + 1), "no sideways scrolling");

    await props(page).getByRole("button", { name: "Full screen" }).click();
    const full = await props(page).locator(".code-field.full-screen").boundingBox();
    assert.ok(full.width >= WIDE.width - 1 && full.height >= WIDE.height - 1);
    await shoot(page, "code-editor-full-screen-desktop");
    await page.keyboard.press("Escape");
    await props(page).getByRole("button", { name: "Full screen" }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("test runs", () => {
  it("Ctrl+Enter runs a webhook flow with a webhook-shaped input, marks the failing node, and keeps the last input", async () => {
    const flow = await newFlow({
      name: "Hooked graph",
      mode: "graph",
      nodes: [js("thrower", "thrower", "if ($in.body.fail) throw new Error('asked to fail'); $out = {method: $in.method, body: $in.body};", { pos: { x: 0, y: 0 } })],
    });
    const hook = await created("webhook", server.api("POST", "/api/admin/webhooks", { key: "hooked-graph", flow_id: flow.id, output: "flow", auth_token: null }));
    const { page, problems, requests } = await openEditor(`#/flows/${flow.id}/view`, { width: 1440, height: 700 });
    await page.locator('[data-node-id="thrower"]').waitFor();
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Control+Enter");
    const panel = testPanel(page);
    await panel.getByLabel("Output", { exact: true }).waitFor();
    // The panel came into view.
    const box = await panel.boundingBox();
    assert.ok(box.y >= 0 && box.y < 700, `test panel at ${box.y}`);
    const runs = () => requests.filter((r) => r.path === "/api/admin/flow/run/graph").map((r) => JSON.parse(r.body).data);
    assert.deepEqual(runs(), [
      { client_ip: "127.0.0.1", method: "POST", headers: { "content-type": "application/json" }, query: {}, body: {}, webhook_id: hook.id, webhook_key: "hooked-graph" },
    ]);
    assert.deepEqual(JSON.parse(await panel.getByLabel("Output", { exact: true }).innerText()), { method: "POST", body: {} });

    // Ctrl+Enter in the input field runs too; the run fails at the node.
    await fillCode(panel, "Input (JSON)", '{"method": "POST", "body": {"fail": true}}');
    await panel.getByRole("textbox", { name: "Input (JSON)" }).press("Control+Enter");
    await panel.getByText("Failed at node").waitFor();
    assert.equal(runs().length, 2);
    assert.equal(await panel.getByText("asked to fail").count() > 0, true);
    assert.match(await page.locator('[data-node-id="thrower"]').getAttribute("class"), /has-issue/);
    await shoot(page, "test-run-failed-desktop");
    await panel.getByRole("button", { name: "thrower", exact: true }).click();
    await props(page).getByRole("heading", { name: "thrower" }).waitFor();
    assert.deepEqual(problems, []);

    // The last input is there again after a reload.
    await page.reload();
    await page.getByRole("button", { name: "Test run" }).click();
    await testPanel(page).getByText('"fail": true').waitFor();
    await page.close();
  });
});

describe("saving and publishing", () => {
  it("saves a flow as a copy under a new id and name, edits included", async () => {
    const flow = await newFlow(wideGraph("Original"));
    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    await page.locator('[data-node-id="second"]').click();
    await props(page).getByLabel("Node name", { exact: true }).fill("second, renamed");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Flow saved").waitFor();
    await page.getByRole("button", { name: "Save as copy" }).click();
    const name = dialog(page).getByLabel("Name of the copy", { exact: true });
    assert.equal(await name.inputValue(), "Original (copy)");
    await name.fill("Copied graph");
    await dialog(page).getByRole("button", { name: "Save copy" }).click();
    await page.getByRole("heading", { name: "Copied graph" }).waitFor();
    const copyId = decodeURIComponent(page.url().split("#/flows/")[1].split("/")[0]);
    assert.notEqual(copyId, flow.id);
    const copy = (await server.api("GET", `/api/admin/flow/${copyId}`)).body;
    const original = (await server.api("GET", `/api/admin/flow/${flow.id}`)).body;
    assert.equal(copy.name, "Copied graph");
    assert.equal(copy.definition.id, copyId);
    assert.equal(original.name, "Original");
    assert.deepEqual(copy.definition.nodes, original.definition.nodes);
    assert.equal(copy.definition.nodes[1].name, "second, renamed");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("says which revision is live and offers to publish the newer one", async () => {
    const flow = await newFlow(wideGraph("Published graph"));
    await created("activate", server.api("GET", `/api/admin/flow/activate/${flow.id}`));
    const { page, problems, api } = await openEditor(`#/flows/${flow.id}/view`);
    await page.getByText(`Revision ${flow.revision} · live`).waitFor();
    await page.locator('[data-node-id="second"]').click();
    await props(page).getByLabel("Node name", { exact: true }).fill("second v2");
    const publish = page.getByRole("button", { name: `Publish revision ${flow.revision + 1}` });
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText(`Revision ${flow.revision + 1} saved · revision ${flow.revision} is live`).waitFor();
    await shoot(page, "newer-revision-desktop");
    await publish.click();
    // Publishing is the activate request of the active flow. A server that
    // does not yet take it answers "Already active", shown by the toolbar.
    await page.getByText(new RegExp(`^Revision ${flow.revision + 1} · live$|^Already active$`)).waitFor();
    assert.equal(api().filter((r) => r.path === `/api/admin/flow/activate/${flow.id}`).length, 1);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("lists", () => {
  it("schedules show their next run by the server's cron rules", async () => {
    const flow = await newFlow(wideGraph("Scheduled graph"));
    await created("schedule", server.api("POST", "/api/admin/schedule", {
      name: "at-seven", description: "", active: true, flow_id: flow.id, cron: "0 7 * * *", once: false,
      run_after_ts: null, run_before_ts: null, event_retention: null, disable_ok_events: false, disable_error_events: false, flow_input: {},
    }));
    const { page, problems } = await openEditor("#/schedules");
    const cells = row(page, "at-seven").getByRole("cell");
    await cells.first().waitFor();
    const headers = await page.getByRole("region", { name: "Recurring" }).getByRole("columnheader").allInnerTexts();
    const shown = await cells.nth(headers.findIndex((h) => h.startsWith("Next run"))).innerText();
    const want = await page.evaluate(() => {
      const now = new Date();
      const next = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate(), 7));
      if (next <= now) next.setUTCDate(next.getUTCDate() + 1);
      return next.toLocaleString();
    });
    assert.equal(shown.trim(), want);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("webhooks: the answer \"none\" says the call waits, and no word of the table breaks at 768 px", async () => {
    const flow = await newFlow({ ...wideGraph("A flow with a rather long name for the table"), mode: "graph" });
    await created("webhook", server.api("POST", "/api/admin/webhooks", { key: "a-rather-long-webhook-key-for-the-table", flow_id: flow.id, output: "none", auth_token: "0123456789abcdef0123" }));
    const { page, problems } = await openEditor("#/webhooks", NARROW);
    await row(page, "a-rather-long-webhook-key").waitFor();
    const broken = await page.evaluate(() => {
      const found = [];
      for (const cell of document.querySelectorAll("td")) {
        if (cell.querySelector("code, button")) continue; // addresses may break anywhere
        const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode()) {
          // A break between two letters or digits is one inside a word.
          const top = (i) => {
            const r = document.createRange();
            r.setStart(t, i);
            r.setEnd(t, i + 1);
            return Math.round(r.getBoundingClientRect().top);
          };
          const text = t.textContent;
          for (let i = 0; i + 1 < text.length; i++) {
            if (/[\p{L}\p{N}]/u.test(text[i]) && /[\p{L}\p{N}]/u.test(text[i + 1]) && top(i) !== top(i + 1)) found.push(text);
          }
        }
      }
      return found;
    });
    assert.deepEqual(broken, []);
    // The table scrolls in its own box; the page does not get wider.
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);
    await shoot(page, "webhooks-768");
    await page.getByRole("button", { name: "New webhook" }).first().click();
    const answer = dialog(page).getByLabel("Answer", { exact: true });
    await answer.selectOption("none");
    assert.equal(await answer.locator("option:checked").innerText(), "An empty body, once the flow has run");
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("layout", () => {
  it("does not move the flow when the unsaved-changes status and the issue list appear", async () => {
    const flow = await newFlow(wideGraph("Steady graph"));
    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    await page.locator('[data-node-id="second"]').click();
    const top = () => page.locator(".editor-columns").evaluate((e) => e.getBoundingClientRect().top);
    const before = await top();
    await fillCode(props(page), "Code", "$out = (");
    await page.getByText("Unsaved changes").waitFor();
    await page.getByRole("region", { name: "Validation issues" }).waitFor();
    assert.equal(await top(), before);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// Every screen, checked by axe-core for serious and critical violations and
// shot at both widths.
describe("accessibility", () => {
  it("every screen passes axe-core without a serious or critical violation", async () => {
    const task = await newFlow({
      name: "Checked task",
      mode: "task",
      task_levels: [{ id: "l1", order: 1, name: "one" }],
      nodes: [js("n1", "js", "$out = $in;", { stack_level_id: "l1", stack_level_pos: 1, input_flow: true })],
    });
    const graph = await newFlow(wideGraph("Checked graph"));
    const web = await newFlow({
      name: "Checked web",
      mode: "web",
      nodes: [],
      steps: [{ id: "s1", order: 1, name: "One", config: {}, blocks: [{ id: "b1", type: "input-text", key: "name", label: "Name", required: true }], handlers: [] }],
    });
    await created("link", server.api("POST", "/api/admin/links", { key: "checked-web", flow_id: web.id }));
    await created("webhook", server.api("POST", "/api/admin/webhooks", { key: "checked-task", flow_id: task.id, output: "flow", auth_token: null }));
    await created("variable", server.api("POST", "/api/admin/vars", { key: "checked_var", value: "v", is_secret: false, description: "a variable" }));

    const screens = [
      ["login", "#/", null, (p) => p.getByRole("button", { name: "Log in" }).waitFor()],
      ...["dashboard", "flows", "links", "webhooks", "schedules", "triggers", "events", "stores", "vars", "users"].map((s) => [s, `#/${s}`, token, (p) => p.locator("main h1").first().waitFor()]),
      ["task-editor", `#/flows/${task.id}/view`, token, (p) => p.getByRole("button", { name: /^js/ }).waitFor()],
      ["graph-editor", `#/flows/${graph.id}/view`, token, (p) => p.locator('[data-node-id="second"]').waitFor()],
      ["web-editor", `#/flows/${web.id}/view`, token, (p) => p.getByRole("region", { name: "Preview" }).waitFor()],
      ["task-test-run", `#/flows/${task.id}/view`, token, async (p) => {
        await p.getByRole("button", { name: "Test run" }).click();
        await testPanel(p).getByRole("button", { name: "Run", exact: true }).click();
        await testPanel(p).getByLabel("Output", { exact: true }).waitFor();
      }],
      ["new-flow-dialog", "#/flows", token, async (p) => {
        await p.getByRole("button", { name: "New flow" }).first().click();
        await dialog(p).waitFor();
      }],
    ];
    const found = [];
    for (const [name, hash, session, ready] of screens) {
      for (const [viewport, size] of [[WIDE, "desktop"], [NARROW, "768"]]) {
        const { page, problems } = await openEditor(hash, viewport, session);
        await ready(page);
        for (const v of await axeViolations(page)) found.push(`${name} at ${size}: ${v}`);
        await shoot(page, `${name}-${size}`);
        assert.deepEqual(problems, [], name);
        await page.close();
      }
    }
    assert.deepEqual(found, []);
  });
});
