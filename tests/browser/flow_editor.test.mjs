// The flow editor in a real browser (Debian's chromium, headless) against a
// real `quelta server` (QUELTA_BIN) on a fresh database of the cluster named by
// PGHOST/PGPORT/PGUSER: flows are built from the palette, validated, saved,
// activated, put behind a webhook or link, test-run and walked through.
// Screenshots of each editor at desktop width and the server's log go to
// QUELTA_BROWSER_ARTIFACTS.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { created, dialog, openEditorPage } from "./editor_page.mjs";
import { startRealServer } from "./real_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const quelta = process.env.QUELTA_BIN;
const artifacts = process.env.QUELTA_BROWSER_ARTIFACTS ?? path.join(here, "artifacts", "flow_editor");

let server, browser, token;

before(async () => {
  assert.ok(quelta, "QUELTA_BIN must name the quelta executable");
  mkdirSync(artifacts, { recursive: true });
  server = await startRealServer({ quelta });
  browser = await launchBrowser();
  ({ token } = await fetch(`${server.adminUrl}/api/public/authenticate`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: server.username, password: server.password }),
  }).then((r) => r.json()));
});

after(async () => {
  await browser?.close();
  await server?.stop(artifacts);
});

const openEditor = (hash) => openEditorPage(browser, server.adminUrl, hash, { session: token });

async function shoot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// A flow made through the list's "New flow", opened in the editor.
async function newFlow(name, mode) {
  const opened = await openEditor("#/flows");
  const { page } = opened;
  await page.getByRole("button", { name: "New flow" }).first().click();
  await dialog(page).getByLabel("Name", { exact: true }).fill(name);
  await dialog(page).getByLabel("Mode", { exact: true }).selectOption(mode);
  await dialog(page).getByRole("button", { name: "Create" }).click();
  await page.getByRole("row").filter({ hasText: name }).getByRole("link", { name: "Open" }).click();
  await page.getByRole("heading", { name }).waitFor();
  return opened;
}

const props = (page) => page.getByRole("complementary", { name: "Properties" });
const flowView = (page) => page.getByRole("region", { name: "Flow" });

// Replaces the text of a code field (CodeMirror) labelled `label`.
async function fillCode(scope, label, text) {
  const field = scope.getByRole("textbox", { name: label, exact: true });
  await field.click();
  await field.press("Control+a");
  await field.press("Delete");
  await field.pressSequentially(text);
}

async function saved(page) {
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Flow saved").waitFor();
  await page.getByText("Unsaved changes").waitFor({ state: "detached" });
}

// Draws a connection on the graph canvas from an output port to an input port.
async function connect(page, [src, srcKey], [dst, dstKey]) {
  const from = page.locator(`.react-flow__handle[data-nodeid="${src}"][data-handleid="${srcKey}"]`);
  const to = page.locator(`.react-flow__handle[data-nodeid="${dst}"][data-handleid="${dstKey}"]`);
  await from.dragTo(to);
  await page.locator(`.react-flow__edge[data-id]`).filter({ has: page.locator("path") }).first().waitFor();
}

describe("flow editor", () => {
  it("builds a task flow of two levels from the palette, validates, saves, activates and calls it behind a webhook", async () => {
    const { page, problems } = await newFlow("Greeter (editor test)", "task");
    // The new flow's starting node goes; the flow is built from the palette.
    await flowView(page).getByRole("button", { name: /^Start/ }).click();
    await props(page).getByRole("button", { name: "Delete node" }).click();

    await page.getByRole("button", { name: "Add JS code" }).click();
    await props(page).getByLabel("Node name", { exact: true }).fill("compose");
    await fillCode(props(page), "Code", "$out = {text: 'Hello, ' + $in.body.name};");

    await flowView(page).getByRole("button", { name: "Add level" }).click();
    await props(page).getByLabel("Level name", { exact: true }).fill("sign");
    await page.getByRole("button", { name: "Add JSON Set" }).click();
    await props(page).getByLabel("Node name", { exact: true }).fill("sign");
    await props(page).getByLabel("Path", { exact: true }).fill("signed");
    // Placed after "compose", the node takes its output.
    assert.equal(await props(page).getByLabel("Input", { exact: true }).inputValue(), "javascript-1");
    await fillCode(props(page), "Value", '"${in:text}, from Quelta"');

    await page.getByRole("button", { name: "Validate" }).click();
    await page.getByText("No issues found").waitFor();
    await saved(page);
    await page.getByRole("button", { name: "Activate" }).click();
    await page.getByRole("button", { name: "Deactivate" }).waitFor();
    await page.getByText("Revision 2 · active 2").waitFor();
    await shoot(page, "task-editor-desktop");

    await page.getByRole("button", { name: "Webhook…" }).click();
    await dialog(page).getByLabel("Key", { exact: true }).fill("greet-editor");
    await dialog(page).getByRole("button", { name: "Create" }).click();
    await page.getByText("Webhook created").waitFor();

    const answer = await fetch(`${server.url}/w/greet-editor`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ name: "Ann" }),
    });
    assert.equal(answer.status, 200);
    const out = await answer.json();
    assert.equal(out.signed, "Hello, Ann, from Quelta");

    const flow = (await server.api("GET", "/api/admin/flow")).body.find((f) => f.name === "Greeter (editor test)");
    const def = (await server.api("GET", `/api/admin/flow/${flow.id}`)).body.definition;
    assert.deepEqual(
      def.task_levels.map((l) => l.name),
      ["Level 1", "sign"],
    );
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("builds a graph flow with a branch and a merge and test-runs it with its trace", async () => {
    const { page, problems } = await newFlow("Branch and merge (editor test)", "graph");
    for (const type of ["Split", "JSON Set", "JSON Set", "Merge"]) {
      await page.getByRole("button", { name: `Add ${type}`, exact: true }).click();
      if (type === "JSON Set") {
        const n = await page.locator(".react-flow__node").count();
        await props(page).getByLabel("Path", { exact: true }).fill(n === 3 ? "a" : "b");
        await fillCode(props(page), "Value", n === 3 ? "1" : "2");
      }
    }
    await page.getByRole("button", { name: "Fit view" }).click();
    await connect(page, ["start", "out"], ["branch-1", "in"]);
    await connect(page, ["branch-1", "out"], ["json-set-1", "in"]);
    await connect(page, ["branch-1", "out2"], ["json-set-2", "in"]);
    await connect(page, ["json-set-1", "out"], ["merge-1", "in"]);
    await connect(page, ["json-set-2", "out"], ["merge-1", "in2"]);
    assert.equal(await page.locator(".react-flow__edge").count(), 5);
    await page.getByText("Head node: Start").waitFor();
    await saved(page);

    await page.getByRole("button", { name: "Test run" }).click();
    await fillCode(page.getByRole("region", { name: "Test run" }), "Input (JSON)", '{"x": 7}');
    await page.getByRole("button", { name: "Run", exact: true }).click();
    const output = JSON.parse(await page.getByLabel("Output", { exact: true }).innerText());
    assert.deepEqual(output, { input1: { x: 7, a: 1 }, input2: { x: 7, b: 2 } });
    const trace = page.getByRole("list", { name: "Trace" }).getByRole("button");
    assert.ok((await trace.count()) >= 5);
    await trace.filter({ hasText: "→ Merge.in2" }).click();
    await props(page).getByRole("heading", { name: "Merge" }).waitFor();
    assert.equal(await page.locator('.react-flow__node.selected [data-node-id="merge-1"]').count(), 1);
    await shoot(page, "graph-editor-desktop");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
