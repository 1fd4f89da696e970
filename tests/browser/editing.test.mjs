// Editing in the flow editor, in a real browser (Debian's chromium, headless)
// against a real `quelta server` (QUELTA_BIN) on a fresh database of the
// cluster named by PGHOST/PGPORT/PGUSER: undo and redo, several nodes picked,
// copy and paste between flows and from the system clipboard, the question
// before unsaved changes are left, and the keyboard-shortcut sheet.
// Screenshots at 1440 and 768 px and the server's log go to
// QUELTA_BROWSER_ARTIFACTS.

import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { created, dialog, openEditorPage, startEditorSession, stopEditorSession } from "./editor_page.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.QUELTA_BROWSER_ARTIFACTS ?? path.join(here, "artifacts", "editing");

const WIDE = { width: 1440, height: 900 };
const NARROW = { width: 768, height: 900 };

let server, browser;

before(async () => {
  ({ server, browser } = await startEditorSession(artifacts));
});

after(() => stopEditorSession({ server, browser }, artifacts));

const openEditor = (hash, viewport = WIDE) => openEditorPage(browser, server.adminUrl, hash, { session: server.token, viewport });

async function shoot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
}

const toolbarLink = (page) => page.getByRole("toolbar", { name: "Flow" }).getByRole("link", { name: "Flows" });
const props = (page) => page.getByRole("complementary", { name: "Properties" });
const card = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const nodeIds = (page) => page.locator(".react-flow__node").evaluateAll((list) => list.map((n) => n.dataset.id).sort());
const edgeCount = (page) => page.locator(".react-flow__edge").count();
const stored = async (id) => (await server.api("GET", `/api/admin/flow/${id}`)).body.definition;

// Presses Save and waits for the server's answer to it: "Unsaved changes" is gone
// already while the save is under way.
async function saveAndWait(page) {
  const answered = page.waitForResponse((r) => r.request().method() === "PATCH" && r.url().includes("/api/admin/flow/"));
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await answered;
  await page.getByText("Unsaved changes").waitFor({ state: "detached" });
}

const js = (id, x, y) => ({ id, type: "javascript", version: "0", name: id, pos: { x, y }, config: { code: `$out = {${id}: true, in: $in};` } });

// A graph flow a -> b -> c saved on the server; resolves to its id.
async function chain(name) {
  const definition = {
    name, mode: "graph",
    nodes: [js("a", 0, 0), js("b", 260, 0), js("c", 520, 0)],
    connections: [
      { id: "ab", src_id: "a", src_key: "out", dst_id: "b", dst_key: "in" },
      { id: "bc", src_id: "b", src_key: "out", dst_id: "c", dst_key: "in" },
    ],
  };
  return (await created(name, server.api("POST", "/api/admin/flow", { name, definition }))).id;
}

// Waits until the canvas shows exactly the nodes `ids`.
async function showsNodes(page, ids) {
  await page.waitForFunction(
    (want) => [...document.querySelectorAll(".react-flow__node")].map((n) => n.dataset.id).sort().join() === want,
    [...ids].sort().join(),
  );
}

// Clicks a node's card (away from its ports), with Shift when `shift`.
async function clickNode(page, id, shift = false) {
  await card(page, id).locator(".node-name").click({ modifiers: shift ? ["Shift"] : [] });
}

describe("editing", () => {
  it("undoes and redoes deletions, moves and typing, by keys and buttons", async () => {
    const id = await chain("Undo (editing test)");
    const { page, problems } = await openEditor(`#/flows/${id}/view`);
    await showsNodes(page, ["a", "b", "c"]);
    const undo = page.getByRole("button", { name: "Undo", exact: true });
    const redo = page.getByRole("button", { name: "Redo", exact: true });
    assert.ok(await undo.isDisabled());

    // Delete removes the node and its connections; Ctrl+Z brings both back.
    await clickNode(page, "b");
    await page.keyboard.press("Delete");
    await showsNodes(page, ["a", "c"]);
    assert.equal(await edgeCount(page), 0);
    assert.equal(await undo.getAttribute("title"), "Undo Delete 1 node (Ctrl+Z)");
    await page.keyboard.press("Control+z");
    await showsNodes(page, ["a", "b", "c"]);
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__edge").length === 2);
    // Redo by both keys, and undo by the button.
    await page.keyboard.press("Control+Shift+z");
    await showsNodes(page, ["a", "c"]);
    await undo.click();
    await showsNodes(page, ["a", "b", "c"]);
    await page.keyboard.press("Control+y");
    await showsNodes(page, ["a", "c"]);
    await redo.isDisabled();
    await undo.click();
    await showsNodes(page, ["a", "b", "c"]);

    // Several nodes: Shift-click picks a and c, one drag moves both, Backspace
    // deletes both; each is one step back.
    await clickNode(page, "a");
    await clickNode(page, "c", true);
    await props(page).getByRole("heading", { name: "2 nodes selected" }).waitFor();
    const before = await card(page, "a").boundingBox();
    const beforeC = await card(page, "c").boundingBox();
    await card(page, "a").locator(".node-name").hover();
    await page.mouse.down();
    await page.mouse.move(before.x + 40, before.y + 100, { steps: 8 });
    await page.mouse.move(before.x + 60, before.y + 140, { steps: 8 });
    await page.mouse.up();
    const moved = await card(page, "c").boundingBox();
    assert.ok(moved.y - beforeC.y > 60, `c moved with a: ${beforeC.y} -> ${moved.y}`);
    assert.match(await undo.getAttribute("title"), /^Undo Move 2 nodes/);
    await shoot(page, "picked-nodes-1440");
    await page.keyboard.press("Backspace");
    await showsNodes(page, ["b"]);
    await page.keyboard.press("Control+z");
    await showsNodes(page, ["a", "b", "c"]);
    await page.keyboard.press("Control+z");
    await page.waitForFunction((y) => Math.abs(document.querySelector('.react-flow__node[data-id="c"]').getBoundingClientRect().y - y) < 2, beforeC.y);

    // Typing a name is one step per pause; Ctrl+Z in the field is the field's own.
    await clickNode(page, "b");
    const name = props(page).getByLabel("Node name", { exact: true });
    await name.press("End");
    await name.pressSequentially("eta", { delay: 30 });
    assert.equal(await undo.getAttribute("title"), "Undo Edit (Ctrl+Z)");
    await page.getByText("Unsaved changes").waitFor();
    await page.locator(".react-flow__pane").click({ position: { x: 10, y: 10 } });
    await undo.click();
    await clickNode(page, "b");
    assert.equal(await name.inputValue(), "b");
    await page.getByText("Unsaved changes").waitFor({ state: "detached" });

    // Select all, then one Delete: nothing left; one undo: all back.
    await page.locator(".react-flow__pane").click({ position: { x: 10, y: 10 } });
    await page.keyboard.press("Control+a");
    await props(page).getByRole("heading", { name: "3 nodes selected" }).waitFor();
    await page.keyboard.press("Delete");
    await showsNodes(page, []);
    await page.keyboard.press("Control+z");
    await showsNodes(page, ["a", "b", "c"]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("picks the nodes of a box drawn with Shift", async () => {
    const id = await chain("Box (editing test)");
    const { page, problems } = await openEditor(`#/flows/${id}/view`);
    await showsNodes(page, ["a", "b", "c"]);
    const a = await card(page, "a").boundingBox();
    const b = await card(page, "b").boundingBox();
    // Drawn from below right, so that it starts on the pane, never on the
    // canvas controls above left of the fitted flow.
    await page.keyboard.down("Shift");
    await page.mouse.move(b.x + b.width + 10, b.y + b.height + 20);
    await page.mouse.down();
    await page.mouse.move(a.x - 10, a.y - 10, { steps: 10 });
    await page.mouse.up();
    await page.keyboard.up("Shift");
    await props(page).getByRole("heading", { name: "2 nodes selected" }).waitFor();
    await props(page).getByRole("button", { name: "Duplicate" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 5);
    // The copies keep their connection, under fresh ids.
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__edge").length === 3);
    assert.deepEqual(await nodeIds(page), ["a", "b", "c", "javascript-1", "javascript-2"]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  // Copies a and b of one chain, opens another chain through the flow list,
  // pans its view and pastes them: the page, its problems and the second flow.
  async function pasteIntoAnotherFlow(fromName, toName) {
    const from = await chain(fromName);
    const to = await chain(toName);
    const { page, problems } = await openEditor(`#/flows/${from}/view`);
    await showsNodes(page, ["a", "b", "c"]);
    await clickNode(page, "a");
    await clickNode(page, "b", true);
    await page.keyboard.press("Control+c");
    await page.getByText("Copied 2 nodes").waitFor().catch(() => {});

    // To the other flow through the list, as an operator would.
    await toolbarLink(page).click();
    await page.getByRole("row").filter({ hasText: toName }).getByRole("link", { name: "Open" }).click();
    await page.getByRole("heading", { name: toName }).waitFor();
    await showsNodes(page, ["a", "b", "c"]);
    // Panned away first: the pasted nodes land in the middle of the view.
    const pane = page.locator(".react-flow__pane");
    const box = await pane.boundingBox();
    await page.mouse.move(box.x + box.width - 40, box.y + box.height - 40);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 40, box.y + 60, { steps: 10 });
    await page.mouse.up();
    await page.keyboard.press("Control+v");
    await showsNodes(page, ["a", "b", "c", "javascript-1", "javascript-2"]);
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__edge").length === 3);
    for (const pasted of ["javascript-1", "javascript-2"]) {
      const r = await card(page, pasted).boundingBox();
      assert.ok(r.x >= box.x && r.y >= box.y && r.x + r.width <= box.x + box.width && r.y + r.height <= box.y + box.height, `${pasted} in view`);
    }
    await props(page).getByRole("heading", { name: "2 nodes selected" }).waitFor();
    await shoot(page, "pasted-1440");
    return { page, problems, to };
  }

  it("pastes nodes copied in one flow into another, with their connection and fresh ids, in view", async () => {
    const { page, problems } = await pasteIntoAnotherFlow("Copy from (editing test)", "Paste into (editing test)");
    assert.deepEqual(problems, []);
    await page.close();
  });

  // The pan above starts on the minimap, whose drag moves the view by many
  // times the pointer's way: the view stops within reach of the flow, so the
  // pasted nodes land near the rest and Fit view shows them all, ports
  // large enough to join by dragging.
  it("joins pasted nodes to the flow after Fit view and saves them", async () => {
    const { page, problems, to } = await pasteIntoAnotherFlow("Copy from (join test)", "Paste into (join test)");
    await page.getByRole("button", { name: "Fit view" }).click();
    // The fitted view is drawn in a later frame: the drag takes the ports where
    // they are then, not where they were before.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.locator('.react-flow__handle[data-nodeid="c"][data-handleid="out"]').dragTo(page.locator('.react-flow__handle[data-nodeid="javascript-1"][data-handleid="in"]'));
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__edge").length === 4);
    await saveAndWait(page);
    const def = await stored(to);
    assert.deepEqual(def.nodes.map((n) => n.name), ["a", "b", "c", "a 2", "b 2"]);
    assert.deepEqual(
      def.connections.filter((c) => c.dst_id.startsWith("javascript")).map((c) => [c.src_id, c.dst_id]),
      [["javascript-1", "javascript-2"], ["c", "javascript-1"]],
    );
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("pastes definition JSON from the system clipboard into a task flow's level", async () => {
    const flow = await created("task", server.api("POST", "/api/admin/flow", { name: "Clipboard (editing test)", definition: {
      name: "Clipboard (editing test)", mode: "task",
      task_levels: [{ id: "l1", order: 1, name: "one" }, { id: "l2", order: 2, name: "two" }],
      nodes: [
        { id: "first", type: "javascript", version: "0", name: "first", stack_level_id: "l1", stack_level_pos: 1, input_flow: true, config: { code: "$out = $in;" } },
        { id: "second", type: "javascript", version: "0", name: "second", stack_level_id: "l2", stack_level_pos: 1, input_node_id: "first", config: { code: "$out = $in;" } },
      ],
    } }));
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.adminUrl });
    const { page, problems } = await openEditor(`#/flows/${flow.id}/view`);
    const level = (name) => page.getByRole("region", { name: `Level ${name}` });
    await level("one").getByRole("button", { name: /^first/ }).waitFor();
    const text = JSON.stringify({
      mode: "task",
      nodes: [
        // An input this flow has stays; one among the pasted nodes follows them.
        { id: "x", type: "json_set", version: "0", name: "set x", config: { path: "x", value: "1" }, input_node_id: "second" },
        { id: "y", type: "json_set", version: "0", name: "set y", config: { path: "y", value: "2" }, input_node_id: "x" },
      ],
    });
    await page.evaluate((t) => navigator.clipboard.writeText(t), text);
    await level("two").getByRole("button", { name: /^2\b/ }).click();
    await page.keyboard.press("Control+v");
    await level("two").getByRole("button", { name: /^set y/ }).waitFor();
    await saveAndWait(page);
    const nodes = (await stored(flow.id)).nodes.filter((n) => n.stack_level_id === "l2");
    assert.deepEqual(nodes.map((n) => [n.id, n.name, n.stack_level_pos, n.input_node_id]), [
      ["second", "second", 1, "first"],
      ["json-set-1", "set x", 2, "second"],
      ["json-set-2", "set y", 3, "json-set-1"],
    ]);

    // The pasted nodes stay picked: dragging one to level one takes both; one undo brings both back.
    await page.getByRole("complementary", { name: "Properties" }).getByRole("heading", { name: "2 nodes selected" }).waitFor();
    await level("two").getByRole("button", { name: /^set x/ }).dragTo(level("one").getByRole("button", { name: /^first/ }));
    await level("one").getByRole("button", { name: /^set y/ }).waitFor();
    assert.deepEqual(await level("one").locator(".node-card .node-name").allInnerTexts(), ["set x", "set y", "first"]);
    await page.keyboard.press("Control+z");
    await level("two").getByRole("button", { name: /^set y/ }).waitFor();
    await page.getByText("Unsaved changes").waitFor({ state: "detached" });

    // Text that is no definition is refused with a word, and changes nothing.
    await page.evaluate(() => navigator.clipboard.writeText("just words"));
    await level("two").getByRole("button", { name: /^2\b/ }).click();
    await page.keyboard.press("Control+v");
    await page.getByText("The clipboard holds no flow nodes (no JSON)").waitFor();
    assert.equal(await page.getByText("Unsaved changes").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("asks before unsaved changes are left, by a link, the back button or logging out: stay, discard, save", async () => {
    const id = await chain("Leave (editing test)");
    const { page, problems } = await openEditor("#/flows", NARROW);
    await page.getByRole("row").filter({ hasText: "Leave (editing test)" }).getByRole("link", { name: "Open" }).click();
    const here = await page.evaluate(() => location.hash);
    const name = props(page).getByLabel("Name", { exact: true });
    await name.fill("Renamed (editing test)");
    await page.getByText("Unsaved changes").waitFor();
    const ask = dialog(page).filter({ hasText: "Leave without saving?" });

    // A link: stay keeps the flow and its edit.
    await toolbarLink(page).click();
    await ask.waitFor();
    await shoot(page, "leave-question-768");
    await ask.getByRole("button", { name: "Stay" }).click();
    await ask.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => location.hash), here);
    assert.equal(await name.inputValue(), "Renamed (editing test)");

    // The back button: discard shows where it led, the server's flow unchanged.
    await page.goBack();
    await ask.waitFor();
    await ask.getByRole("button", { name: "Discard changes" }).click();
    await page.getByRole("button", { name: "New flow" }).first().waitFor();
    assert.equal(await page.evaluate(() => location.hash), "#/flows");
    assert.equal((await stored(id)).name, "Leave (editing test)");

    // Forward again, with the edits gone; then logging out: save and leave
    // stores the new edit first.
    await page.goForward();
    await page.getByRole("heading", { name: "Leave (editing test)" }).waitFor();
    await name.fill("Saved on leaving (editing test)");
    await page.getByRole("button", { name: "Log out" }).click();
    await ask.getByRole("button", { name: "Save and leave" }).click();
    await page.getByRole("button", { name: "Log in" }).waitFor();
    assert.equal((await stored(id)).name, "Saved on leaving (editing test)");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("shows the keyboard shortcuts on ?, but not while typing", async () => {
    const id = await chain("Shortcuts (editing test)");
    for (const [viewport, suffix] of [[WIDE, "1440"], [NARROW, "768"]]) {
      const { page, problems } = await openEditor(`#/flows/${id}/view`, viewport);
      const name = props(page).getByLabel("Name", { exact: true });
      await name.press("?");
      assert.equal(await dialog(page).count(), 0);
      await name.press("Backspace");
      await page.getByRole("heading", { name: "Shortcuts (editing test)" }).click();
      await page.keyboard.press("?");
      const sheet = dialog(page).filter({ hasText: "Keyboard shortcuts" });
      await sheet.waitFor();
      for (const [what, keys] of [["Undo", "Ctrl+Z"], ["Redo", "Ctrl+Shift+Z or Ctrl+Y"], ["Paste", "Ctrl+V"], ["Delete", "Delete or Backspace"], ["Run a test", "Ctrl+Enter"]]) {
        assert.equal(await sheet.getByRole("row", { name: what }).first().locator("td").innerText(), keys);
      }
      await shoot(page, `shortcut-sheet-${suffix}`);
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "detached" });
      // The toolbar's button opens the same sheet.
      await page.getByRole("button", { name: "Keyboard shortcuts" }).click();
      await sheet.waitFor();
      await sheet.getByRole("button", { name: "Close" }).click();
      await sheet.waitFor({ state: "detached" });
      await shoot(page, `editor-${suffix}`);
      assert.deepEqual(problems, []);
      await page.close();
    }
  });
});
