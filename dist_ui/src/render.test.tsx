import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { navigation, Steps } from "./Steps";
import type { WebInput, WebOutput } from "./types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;
let sent: WebInput[];

// Answers each POST with the next canned answer (and records the bodies).
function serve(answers: Array<WebOutput | { status: number; body: unknown }>) {
  sent = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (_url: string, init: RequestInit) => {
      sent.push(JSON.parse(String(init.body)));
      const a = answers.shift();
      if (a && "status" in a && typeof a.status === "number" && "body" in a) {
        return new Response(JSON.stringify(a.body), { status: a.status });
      }
      return new Response(JSON.stringify(a ?? {}), { status: 200 });
    }),
  );
}

async function render(node: React.ReactNode) {
  await act(async () => {
    root.render(node);
  });
  await flush();
}

async function flush() {
  for (let i = 0; i < 5; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
}

function step(extra: Partial<WebOutput>): WebOutput {
  return { progress_enabled: false, progress_value: 0, blocks: [], c: {}, si: "s".repeat(32), ...extra };
}

beforeEach(() => {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  window.history.replaceState(null, "", "/l/key1");
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const noBrand = () => {};

describe("Steps", () => {
  it("draws every block type with labels, progress and buttons, focusing the first input", async () => {
    serve([
      step({
        step_id: "s1",
        next: true,
        back: true,
        back_label: "Previous",
        progress_enabled: true,
        progress_value: 40,
        ctx: { name: "Bo" },
        blocks: [
          { id: "m", type: "markdown", markdown: "## Hello <img src=x onerror=alert(1)>" },
          { id: "t", type: "input-text", key: "name", label: "Name", required: true },
          { id: "p", type: "input-password", key: "pw", label: "Password" },
          { id: "a", type: "input-textarea", key: "about", label: "About" },
          { id: "s", type: "input-select", key: "size", label: "Size", options: [{ value: "m", text: "Medium" }] },
          { id: "c", type: "input-checkbox", key: "agree", label: "Agree" },
          { id: "w", type: "input-switch", key: "news", label: "News" },
          { id: "h", type: "input-choice", key: "pick", label: "Pick", options: [{ value: "a", text: "A", desc: "first" }] },
          { id: "y", type: "input-yes-no", key: "ok", label: "OK?" },
        ],
      }),
    ]);
    await render(<Steps linkKey="key1" onBrand={noBrand} />);
    expect(sent[0].step_id).toBeUndefined();
    expect(container.querySelector("h2")?.textContent).toContain("Hello");
    expect(container.querySelector("[onerror]")).toBeNull();
    const name = container.querySelector<HTMLInputElement>("input[name=name]")!;
    expect(name.value).toBe("Bo");
    expect(document.activeElement).toBe(name);
    expect(container.querySelector(`label[for="${name.id}"]`)?.textContent).toContain("Name");
    expect(container.querySelector<HTMLInputElement>("input[name=pw]")!.type).toBe("password");
    expect(container.querySelector("textarea")).not.toBeNull();
    expect(container.querySelector("select option[value=m]")?.textContent).toBe("Medium");
    expect(container.querySelector("input[role=switch]")).not.toBeNull();
    expect(container.querySelectorAll("input[type=radio]").length).toBe(3);
    expect(container.textContent).toContain("first");
    expect(container.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow")).toBe("40");
    const buttons = Array.from(container.querySelectorAll("button")).map((b) => b.textContent);
    expect(buttons).toEqual(["Previous", "Next"]);
  });

  it("sends typed values with next and shows the error of an answer", async () => {
    serve([
      step({ step_id: "s1", next: true, blocks: [{ id: "c", type: "input-checkbox", key: "agree" }, { id: "t", type: "input-text", key: "name" }] }),
      { status: 500, body: { error: "Something went wrong, please try again later" } },
    ]);
    await render(<Steps linkKey="key1" onBrand={noBrand} />);
    const name = container.querySelector<HTMLInputElement>("input[name=name]")!;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(name, "Ann");
      name.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => container.querySelector<HTMLButtonElement>("button[type=submit]")!.click());
    await flush();
    expect(sent[1]).toMatchObject({ step_id: "s1", next: true, si: "s".repeat(32), ctx: { name: "Ann", agree: false } });
    expect(container.querySelector("[role=alert]")?.textContent).toBe("Something went wrong, please try again later");
  });

  it("marks the missing required value when next serves the same step", async () => {
    const s1 = step({ step_id: "s1", next: true, blocks: [{ id: "t", type: "input-text", key: "name", required: true }] });
    serve([s1, s1]);
    await render(<Steps linkKey="key1" onBrand={noBrand} />);
    await act(async () => container.querySelector<HTMLButtonElement>("button[type=submit]")!.click());
    await flush();
    expect(sent[1].ctx).toEqual({ name: "" });
    expect(container.textContent).toContain("Please complete the required fields.");
    expect(container.querySelector("input[name=name]")?.getAttribute("aria-invalid")).toBe("true");
  });

  it.each([
    ["https://example.test/done", true],
    ["/relative", true],
    ["javascript:alert(1)", false],
  ])("immediate redirect to %s follows: %s", async (url, follows) => {
    const go = vi.spyOn(navigation, "go").mockImplementation(() => {});
    serve([step({ step_id: "s1", redirect: url, immediate: true })]);
    await render(<Steps linkKey="key1" onBrand={noBrand} />);
    expect(container.textContent).toContain("You are being redirected.");
    expect(go).toHaveBeenCalledTimes(follows ? 1 : 0);
    expect(container.querySelector("a[href^=javascript]")).toBeNull();
  });
});

describe("App", () => {
  it("uses the default layout and applies the page configuration", async () => {
    serve([
      { c: { title: "Survey", theme: "nord_light", description: "d" } } as WebOutput,
      step({ step_id: "s1", brn: { name: "Acme", footer_md: "© Acme" }, blocks: [{ id: "m", type: "markdown", markdown: "Hi" }] }),
    ]);
    await render(<App />);
    expect(sent[0].init).toBe(true);
    expect(document.title).toBe("Survey");
    expect(document.documentElement.dataset.theme).toBe("nord_light");
    expect(container.querySelector(".q-el-steps")?.getAttribute("style")).toContain("66%");
    expect(container.querySelector(".q-brand-name")?.textContent).toBe("Acme");
    expect(container.querySelector(".q-footer")?.textContent).toContain("© Acme");
  });

  it("lays out the flow's rows and falls back to the default theme and product name", async () => {
    window.history.replaceState(null, "", "/l/ignored?key=key2");
    serve([
      {
        c: { theme: "no_such" },
        l: {
          rows: [
            { id: "t", pid: "", order: 1, direction: "row", align: "start", width: 100 },
            { id: "c", pid: "t", order: 1, direction: "row", align: "start", width: 100 },
          ],
          elements: [
            { id: "e2", rid: "c", order: 2, width: 50, kind: "steps", conf: { start_step_id: "s2" } },
            { id: "e1", rid: "c", order: 1, width: 50, kind: "md", conf: { markdown: "**Side**" } },
          ],
        },
      } as WebOutput,
      step({ step_id: "s2" }),
    ]);
    await render(<App />);
    expect(document.title).toBe("Quelta");
    expect(document.documentElement.dataset.theme).toBe("quelta_dark");
    const kinds = Array.from(container.querySelectorAll(".q-el")).map((e) => e.className);
    expect(kinds).toEqual(["q-el q-el-md", "q-el q-el-steps"]);
    expect(sent[1].step_id).toBe("s2");
    expect((fetch as unknown as { mock: { calls: string[][] } }).mock.calls[0][0]).toBe("/l/key2?key=key2");
  });

  it("shows the fixed error text when the init request fails", async () => {
    serve([{ status: 404, body: { error: "Not found" } }]);
    await render(<App />);
    expect(container.querySelector("[role=alert]")?.textContent).toBe("Something went wrong, please try again later");
  });
});
