// The flow editor in a real browser (Debian's chromium, headless) against a
// real `quelta server` (QUELTA_BIN) on a fresh database of the cluster named by
// PGHOST/PGPORT/PGUSER: flows are built from the palette, validated, saved,
// activated, put behind a webhook or link, test-run and walked through.
// Screenshots of each editor at desktop width and the server's log go to
// QUELTA_BROWSER_ARTIFACTS.

import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { created, dialog, fillCode, openEditorPage, startEditorSession, stopEditorSession } from "./editor_page.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.QUELTA_BROWSER_ARTIFACTS ?? path.join(here, "artifacts", "flow_editor");

let server, browser, token;

before(async () => {
  ({ server, browser } = await startEditorSession(artifacts));
  token = server.token;
});

after(() => stopEditorSession({ server, browser }, artifacts));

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

async function saved(page) {
  await page.getByRole("button", { name: "Save", exact: true }).click();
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
    await page.getByText("Revision 2 · live").waitFor();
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
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__edge").length === 5);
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

  it("builds a two-step web flow with a required input, previews it, puts it behind a link and walks through it", async () => {
    const opened = await newFlow("Ask a name (editor test)", "web");
    const { page, problems } = opened;
    const preview = page.getByRole("region", { name: "Preview" });
    await flowView(page).getByRole("button", { name: /Step 1$/ }).click();
    await props(page).getByRole("button", { name: "Add block" }).click();
    await props(page).getByLabel("Block 1 text", { exact: true }).fill("## Welcome\nWho are you?");
    await props(page).getByRole("button", { name: "Add block" }).click();
    await props(page).getByLabel("Block 2 type", { exact: true }).selectOption("input-text");
    await props(page).getByLabel("Block 2 key", { exact: true }).fill("name");
    await props(page).getByLabel("Block 2 label", { exact: true }).fill("Your name");
    await props(page).getByLabel("Block 2 required", { exact: true }).check();
    await props(page).getByLabel("Next button", { exact: true }).fill("Continue");

    await flowView(page).getByRole("button", { name: "Add step" }).click();
    await props(page).getByLabel("Step name", { exact: true }).fill("Done");
    await props(page).getByRole("button", { name: "Add block" }).click();
    await props(page).getByLabel("Block 1 text", { exact: true }).fill("Thanks, ${web:name}!");
    await props(page).getByRole("button", { name: "Add handler" }).click();
    await props(page).getByLabel("Handler 1 when", { exact: true }).selectOption("back");
    await props(page).getByLabel("Handler 1 target step", { exact: true }).selectOption({ label: "Step 1" });

    await flowView(page).getByRole("button", { name: /Step 1$/ }).click();
    await props(page).getByRole("button", { name: "Add handler" }).click();
    await props(page).getByLabel("Handler 1 target step", { exact: true }).selectOption({ label: "Done" });
    // The preview draws the step as the page will.
    await preview.getByRole("heading", { name: "Welcome" }).waitFor();
    await preview.getByLabel("Your name").waitFor();
    await preview.getByRole("button", { name: "Continue" }).waitFor();

    await flowView(page).getByRole("button", { name: "Page and layout" }).click();
    await props(page).getByLabel("Page title", { exact: true }).fill("Who are you");
    await props(page).getByLabel("Theme", { exact: true }).selectOption("nord_light");
    assert.equal(await preview.getAttribute("data-theme"), "nord_light");
    await saved(page);
    await page.getByRole("button", { name: "Activate" }).click();
    await page.getByRole("button", { name: "Deactivate" }).waitFor();
    await shoot(page, "web-editor-desktop");

    // A test run goes page by page as the page would ask, with its http_context.
    const { requests } = opened;
    await page.getByRole("button", { name: "Test run" }).click();
    const run = page.getByRole("region", { name: "Test run" });
    await run.getByRole("button", { name: "Start" }).click();
    await run.getByLabel("Your name").fill("Bo");
    await run.getByRole("button", { name: "Continue" }).click();
    await run.getByRole("form", { name: "Step step-2" }).getByText("Thanks, Bo!").waitFor();
    const posted = requests.filter((r) => r.path.startsWith("/api/admin/flow/run/web")).map((r) => JSON.parse(r.body));
    assert.equal(posted.length, 3);
    assert.ok(posted.every((b) => b.data.http_context && b.definition.steps.length === 2));
    assert.equal(posted[0].data.init, true);
    assert.deepEqual([posted[2].data.next, posted[2].data.ctx.name], [true, "Bo"]);
    assert.match(posted[0].data.http_context.url, /#\/flows\//);
    await shoot(page, "web-test-run-desktop");

    await page.getByRole("button", { name: "Link…" }).click();
    await dialog(page).getByLabel("Key", { exact: true }).fill("ask-editor");
    await dialog(page).getByRole("button", { name: "Create" }).click();
    await page.getByText("Link created").waitFor();
    assert.deepEqual(problems, []);
    await page.close();

    const visitor = await browser.context.newPage();
    await visitor.goto(`${server.url}/l/ask-editor`);
    await visitor.getByRole("heading", { name: "Welcome" }).waitFor();
    assert.equal(await visitor.title(), "Who are you");
    await visitor.getByRole("button", { name: "Continue" }).click();
    await visitor.getByText("Please complete the required fields.").waitFor();
    await visitor.getByLabel("Your name").fill("Ann");
    await visitor.getByRole("button", { name: "Continue" }).click();
    await visitor.getByText("Thanks, Ann!").waitFor();
    await visitor.getByRole("button", { name: "Back" }).click();
    await visitor.getByLabel("Your name").waitFor();
    await visitor.close();
  });

  it("shows a validation issue at the node it names", async () => {
    const flow = await created("flow", server.api("POST", "/api/admin/flow", { name: "Broken input", definition: {
      name: "Broken input", mode: "task",
      task_levels: [{ id: "l1", order: 1, name: "one" }],
      nodes: [
        { id: "a", type: "javascript", version: "0", name: "first", stack_level_id: "l1", stack_level_pos: 1, input_flow: true, config: { code: "$out = $in;" } },
        { id: "b", type: "json_set", version: "0", name: "second", stack_level_id: "l1", stack_level_pos: 2, input_node_id: "a", config: { path: "x", value: "1" } },
      ],
    } }));
    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    const second = flowView(page).getByRole("button", { name: /^second/ });
    await second.click();
    // A value that is no JSON is the editor's own finding, shown at once.
    await fillCode(props(page), "Value", "{oops");
    await props(page).getByText("Node second: Value is not valid JSON").waitFor();
    await fillCode(props(page), "Value", "1");
    await props(page).getByText("Node second: Value is not valid JSON").waitFor({ state: "detached" });

    // The server's finding names the node: the list selects it, the level marks it.
    await fillCode(props(page), "Value", "");
    await page.getByRole("button", { name: "Flow settings" }).click();
    await page.getByRole("button", { name: "Validate" }).click();
    const issues = page.getByRole("region", { name: "Validation issues" });
    const issue = issues.getByRole("button", { name: "Node configuration problem on node 'second' ('JSON Set'): value required" });
    await issue.waitFor();
    assert.match(await second.getAttribute("class"), /has-issue/);
    assert.doesNotMatch(await flowView(page).getByRole("button", { name: /^first/ }).getAttribute("class"), /has-issue/);
    await issue.click();
    await props(page).getByRole("heading", { name: "second" }).waitFor();
    assert.match(await props(page).getByRole("alert").innerText(), /value required/);
    await shoot(page, "validation-issue-desktop");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("offers only task and graph flows in a subflow picker", async () => {
    const base = { nodes: [{ id: "n", type: "javascript", version: "0", name: "n", config: { code: "$out = $in;" } }] };
    await created("graph", server.api("POST", "/api/admin/flow", { name: "Callee graph", definition: { name: "Callee graph", mode: "graph", ...base } }));
    await created("web", server.api("POST", "/api/admin/flow", {
      name: "Callee web",
      definition: { name: "Callee web", mode: "web", nodes: [], steps: [{ id: "s", order: 1, name: "s", config: {}, blocks: [], handlers: [] }] },
    }));
    const { page, problems } = await newFlow("Caller (editor test)", "task");
    await page.getByRole("button", { name: "Add Subflow", exact: true }).click();
    const picker = props(page).getByLabel("Flow", { exact: true });
    await picker.locator("option", { hasText: "Callee graph" }).waitFor({ state: "attached" });
    const names = (await picker.locator("option").allInnerTexts()).map((t) => t.replace(/ \([^()]*\)$/, ""));
    assert.ok(names.includes("Callee graph"), names.join(", "));
    assert.ok(names.includes("Caller (editor test)"), names.join(", "));
    assert.ok(!names.includes("Callee web"), names.join(", "));
    for (const text of await picker.locator("option").allInnerTexts()) assert.doesNotMatch(text, /\(web/);
    await picker.selectOption({ label: "Callee graph (graph)" });
    await saved(page);
    assert.deepEqual(problems, []);
    await page.close();

    // The callee lists its caller, and a node search from three characters finds the call.
    const callee = (await server.api("GET", "/api/admin/flow")).body.find((f) => f.name === "Callee graph");
    const other = await openEditor(`#/flows/${callee.id}/view`);
    await other.page.getByRole("region", { name: "Called by" }).getByRole("link", { name: "Caller (editor test)" }).waitFor();
    const search = other.page.getByLabel("Search nodes", { exact: true });
    await search.fill("Su");
    await other.page.waitForTimeout(400);
    assert.equal(other.api().filter((r) => r.path.startsWith("/api/admin/flow/search/nodes")).length, 0);
    await search.fill(callee.id.slice(0, 8));
    await other.page.getByRole("region", { name: "Node search" }).getByRole("link", { name: /Subflow/ }).waitFor();
    assert.deepEqual(other.problems, []);
    await other.page.close();
  });

  it("opens a flow exported from the list identically after its import", async () => {
    const original = {
      name: "Round trip (editor test)", mode: "graph", description: "kept as it is", tags: ["demo"],
      vars: [{ key: "greeting", default: "Hi", internal: true }],
      nodes: [
        { id: "check", type: "javascript-condition", version: "0", name: "big?", pos: { x: 0, y: 0 }, config: { code: "$in.n > 1", enableFalse: true } },
        { id: "yes", type: "json_set", version: "0", name: "yes", pos: { x: 260, y: -60 }, config: { path: "big", value: "true" } },
        { id: "no", type: "json_set", version: "0", name: "no", pos: { x: 260, y: 80 }, config: { path: "big", value: "false" } },
      ],
      connections: [
        { id: "c1", src_id: "check", src_key: "true", dst_id: "yes", dst_key: "in" },
        { id: "c2", src_id: "check", src_key: "false", dst_id: "no", dst_key: "in" },
      ],
    };
    const flow = await created("flow", server.api("POST", "/api/admin/flow", { name: original.name, definition: original }));
    const shown = async (page) => ({
      def: JSON.parse(await page.getByLabel("Flow definition", { exact: true }).textContent()),
      nodes: await page.locator(".react-flow__node").allInnerTexts(),
      edges: await page.locator(".react-flow__edge").count(),
    });
    const first = await openEditor(`#/flows/${flow.id}/view`);
    await first.page.locator(".react-flow__edge").nth(1).waitFor();
    const before = await shown(first.page);
    await first.page.close();

    const { page, problems } = await openEditor("#/flows");
    const download = page.waitForEvent("download");
    await page.getByRole("row").filter({ hasText: original.name }).getByRole("button", { name: "Export" }).click();
    const file = path.join(artifacts, (await download).suggestedFilename());
    await (await download).saveAs(file);
    await server.api("DELETE", `/api/admin/flow/${flow.id}`);
    await page.reload();
    await page.getByRole("button", { name: "Import flow" }).click();
    await dialog(page).getByLabel("Flow file").setInputFiles(file);
    await dialog(page).getByRole("button", { name: "Import" }).click();
    await page.getByRole("row").filter({ hasText: original.name }).getByRole("link", { name: "Open" }).click();
    await page.locator(".react-flow__edge").nth(1).waitFor();
    const after = await shown(page);
    assert.equal(page.url().includes(flow.id), true);
    assert.deepEqual(after.def.tags, ["demo", "imported"]);
    assert.deepEqual({ ...after.def, tags: before.def.tags }, before.def);
    assert.deepEqual(after.nodes, before.nodes);
    assert.equal(after.edges, before.edges);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
