// The web-flow page in a real browser (Debian's chromium, headless) against a
// real `quelta server` (QUELTA_BIN) on a fresh database of the cluster named
// by PGHOST/PGPORT/PGUSER. The flows of fixtures.mjs are saved, activated and
// linked through the admin API; the browser then plays them on the inbound
// listener. Screenshots and the server's log go to QUELTA_BROWSER_ARTIFACTS.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import {
  KEY_BLOCKS,
  KEY_BROKEN_START,
  KEY_INACTIVE,
  KEY_LAYOUT,
  KEY_REDIRECT_LATER,
  KEY_REDIRECT_SCRIPT,
  KEY_SIGNUP,
  links,
} from "./fixtures.mjs";
import { launchBrowser, PHONE, watchProblems } from "./browser.mjs";
import { startRealServer } from "./real_server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

const quelta = process.env.QUELTA_BIN;
const artifacts = process.env.QUELTA_BROWSER_ARTIFACTS ?? path.join(here, "artifacts");
const GENERIC_ERROR = "Something went wrong, please try again later";

let server, base, browser, context;

before(async () => {
  assert.ok(quelta, "QUELTA_BIN must name the quelta executable");
  mkdirSync(artifacts, { recursive: true });
  server = await startRealServer({ quelta, links });
  base = server.url;
  browser = await launchBrowser();
  context = browser.context;
});

// Runs even when a test or the set-up failed: the server must still stop
// cleanly, and its log is kept beside the screenshots.
after(async () => {
  await browser?.close();
  await server?.stop(artifacts);
});

// A fresh page that fails the test on any script error or dialog, and keeps
// every step request the page sends ({url, headers, body}).
async function openPage(url, { viewport, beforeLoad, origin = base } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = watchProblems(page);
  const sent = [];
  page.on("request", (r) => {
    if (r.method() === "POST") sent.push({ url: new URL(r.url()), headers: r.headers(), body: r.postDataJSON() });
  });
  if (beforeLoad) await beforeLoad(page);
  await page.goto(origin + url);
  return { page, problems, sent };
}

async function next(page, label = "Continue") {
  await page.getByRole("button", { name: label }).click();
}

describe("web flow in the browser, real server", () => {
  it("two steps: required input, value carried by ${web:...}, progress, back, redirect", async () => {
    const { page, problems, sent } = await openPage(`/l/${KEY_SIGNUP}`);
    await page.getByRole("heading", { name: "Tell us about you" }).waitFor();
    assert.equal(await page.title(), "Sign up");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "quelta_light");
    assert.equal(await page.locator('meta[name="description"]').getAttribute("content"), "Browser test flow");
    assert.equal(await page.locator('link[rel="icon"]').getAttribute("href"), "/favicon-e2e.png");
    // The first input has the focus.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "name");
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "50");
    // The brand node of the init handler names the page.
    assert.ok(await page.getByText("Acme Clinic", { exact: true }).isVisible());
    await page.screenshot({ path: path.join(artifacts, "step1-desktop.png"), fullPage: true });

    // Empty required input: the server serves the same step again.
    await next(page);
    await page.getByText("Please complete the required fields.").waitFor();
    assert.ok(await page.getByRole("heading", { name: "Tell us about you" }).isVisible());
    assert.equal(await page.getByLabel("Your name").getAttribute("aria-invalid"), "true");

    // Filled: on to step 2, which shows the typed value. Enter submits.
    await page.getByLabel("Your name").fill("Ann Example");
    await page.getByLabel("Your name").press("Enter");
    await page.getByRole("heading", { name: "Thanks" }).waitFor();
    assert.match(await page.locator(".q-block-md").innerText(), /Hello Ann Example, you are all set\./);
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "100");
    assert.ok(await page.getByText("Acme Clinic", { exact: true }).isVisible());
    assert.ok(await page.getByRole("link", { name: "Privacy" }).isVisible());
    await page.screenshot({ path: path.join(artifacts, "step2-desktop.png"), fullPage: true });

    // What the page sent: init, first step, the empty Next, the filled Next.
    assert.ok(sent.every((r) => r.url.pathname === `/l/${KEY_SIGNUP}` && r.headers["content-type"] === "application/json"));
    assert.ok(sent.every((r) => !("authorization" in r.headers)));
    const [init, first, empty, filled] = sent.map((r) => r.body);
    assert.equal(init.init, true);
    assert.equal(first.init, undefined);
    assert.equal(first.step_id, undefined);
    assert.deepEqual(empty.ctx, { name: "", news: false });
    assert.equal(empty.step_id, "s1");
    assert.equal(filled.next, true);
    assert.deepEqual(filled.ctx, { name: "Ann Example", news: false });
    assert.match(filled.si, /^[0-9a-f]{32}$/);
    assert.equal(empty.si, filled.si);
    assert.match(filled.http_context.ts_local, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.match(filled.http_context.ts_iso, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(filled.http_context.url, `${base}/l/${KEY_SIGNUP}`);

    // Back keeps the value.
    await page.getByRole("button", { name: "Change" }).click();
    await page.getByRole("heading", { name: "Tell us about you" }).waitFor();
    assert.equal(await page.getByLabel("Your name").inputValue(), "Ann Example");
    assert.equal(sent.at(-1).body.back, true);

    // A cleared input is sent as null, which the required check refuses.
    await page.getByLabel("Your name").fill("");
    await next(page);
    await page.getByText("Please complete the required fields.").waitFor();
    assert.equal(sent.at(-1).body.ctx.name, null);

    // Forward again, then Finish redirects at once.
    await page.getByLabel("Your name").fill("Ann Example");
    await next(page);
    await page.getByRole("heading", { name: "Thanks" }).waitFor();
    await Promise.all([page.waitForURL(`${base}/thanks-e2e`), next(page, "Finish")]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  // Each page address, the link it must reach and the address it posts to.
  const keyForms = [
    { name: "query parameter", url: `/l/?key=${KEY_SIGNUP}`, post: `/l/${KEY_SIGNUP}?key=${KEY_SIGNUP}` },
    { name: "k-- path segment", url: `/l/k--${KEY_SIGNUP}`, post: `/l/${KEY_SIGNUP}` },
    { name: "served by the admin listener too", admin: true, url: `/l/${KEY_SIGNUP}`, post: `/l/${KEY_SIGNUP}` },
    { name: "query before k--", url: `/l/k--${KEY_LAYOUT}?key=${KEY_SIGNUP}&ref=mail`, post: `/l/${KEY_SIGNUP}?key=${KEY_SIGNUP}&ref=mail` },
  ];
  for (const form of keyForms) {
    it(`finds its key: ${form.name}`, async () => {
      const { page, problems, sent } = await openPage(form.url, { origin: form.admin ? server.adminUrl : base });
      await page.getByRole("heading", { name: "Tell us about you" }).waitFor();
      assert.deepEqual([...new Set(sent.map((r) => r.url.pathname + r.url.search))], [form.post]);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  const failures = [
    { name: "an inactive link", url: `/l/${KEY_INACTIVE}`, text: GENERIC_ERROR },
    { name: "a key no link has", url: "/l/no-such-link-e2e", text: GENERIC_ERROR },
    // The server fails the first step request (its start step does not
    // exist) and the steps element shows the answer's error.
    { name: "a step request the server fails", url: `/l/${KEY_BROKEN_START}`, text: "Execution error" },
  ];
  for (const f of failures) {
    it(`${f.name} shows the error text`, async () => {
      const { page, problems } = await openPage(f.url);
      await page.getByRole("alert").waitFor();
      assert.equal((await page.getByRole("alert").innerText()).trim(), f.text);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  it("lays out the flow's own rows and elements, starting at the configured step", async () => {
    const { page, problems, sent } = await openPage(`/l/${KEY_LAYOUT}`);
    await page.getByRole("heading", { name: "Pick a colour" }).waitFor();
    assert.equal(sent[1].body.step_id, "start");
    assert.equal(await page.title(), "Layout page");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "nord_dark");
    assert.ok(await page.getByRole("heading", { name: "About this page" }).isVisible());
    assert.equal(await page.getByRole("link", { name: "Help" }).getAttribute("href"), "/help-e2e");
    assert.equal(await page.getByRole("link", { name: "Bad link" }).count(), 0);
    // The text column sits left of the steps column.
    const side = await page.locator(".q-el-md").boundingBox();
    const main = await page.locator(".q-el-steps").boundingBox();
    assert.ok(side.x + side.width <= main.x + 1, `text column ${JSON.stringify(side)} overlaps steps ${JSON.stringify(main)}`);
    await page.screenshot({ path: path.join(artifacts, "layout-desktop.png"), fullPage: true });

    await next(page, "Next");
    await page.getByText("Please complete the required fields.").waitFor();
    await page.getByRole("radio", { name: /Blue/ }).check();
    await next(page, "Next");
    await page.getByRole("heading", { name: "You chose blue" }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("every input block type: the values the page sends satisfy the server's required check", async () => {
    const { page, problems, sent } = await openPage(`/l/${KEY_BLOCKS}`);
    await page.getByRole("heading", { name: "Every block" }).waitFor();
    await next(page, "Next");
    await page.getByText("Please complete the required fields.").waitFor();
    // The focus moves to the first field that is missing.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "text");
    assert.deepEqual(sent.at(-1).body.ctx, {
      text: "", password: "", long: "", size: "", plan: "", member: "", agree: false, remind: false,
    });

    await page.getByRole("textbox", { name: "Text", exact: true }).fill("plain");
    await page.getByRole("textbox", { name: "Password" }).fill("s3cret");
    await page.getByRole("textbox", { name: "Long text" }).fill("line one\nline two");
    await page.getByRole("combobox", { name: "Size" }).selectOption("l");
    await page.getByRole("radio", { name: "Paid" }).check();
    await page.getByRole("radio", { name: "Yes" }).check();
    await page.getByRole("checkbox", { name: "I agree" }).check();
    await page.getByRole("switch", { name: "Reminders" }).check();
    await page.screenshot({ path: path.join(artifacts, "blocks-desktop.png"), fullPage: true });
    await next(page, "Next");
    await page.getByRole("heading", { name: "Received" }).waitFor();
    assert.equal(
      (await page.locator(".q-block-md p").innerText()).replace(/\s+/g, " "),
      "text=plain; password=s3cret; long=line one line two; size=l; plan=paid; member=yes; agree=true; remind=true",
    );
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("a typed script never runs", async () => {
    const { page, problems } = await openPage(`/l/${KEY_SIGNUP}`);
    await page.getByLabel("Your name").waitFor();
    const probe =
      `<img src=x onerror="window.__xss=1;alert(1)"><script>window.__xss=2</script>` +
      `[x](javascript:window.__xss=3)<svg onload="window.__xss=4"></svg>`;
    await page.getByLabel("Your name").fill(probe);
    await next(page);
    await page.getByRole("heading", { name: "Thanks" }).waitFor();
    await page.locator(".q-block-md a").first().click().catch(() => {});
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator(".q-block-md script, .q-block-md [onerror], .q-block-md [onload]").count(), 0);
    assert.equal(await page.locator(".q-block-md a[href^='javascript']").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("follows a redirect only to http, https or relative addresses", async () => {
    // Immediate, but to a javascript: address: a notice, no move, no script.
    {
      const { page, problems } = await openPage(`/l/${KEY_REDIRECT_SCRIPT}`);
      await next(page, "Go");
      await page.getByText("The address of the next page cannot be opened.").waitFor();
      await page.waitForTimeout(300);
      assert.equal(page.url(), `${base}/l/${KEY_REDIRECT_SCRIPT}`);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
      assert.deepEqual(problems, []);
      await page.close();
    }
    // Not immediate: a notice with a link to the address, and no move.
    {
      const { page, problems } = await openPage(`/l/${KEY_REDIRECT_LATER}`);
      await next(page, "Go");
      await page.getByText("You are being redirected.").waitFor();
      const link = page.getByRole("link", { name: "Continue" });
      assert.equal(await link.getAttribute("href"), "https://example.invalid/done?from=e2e");
      assert.equal(page.url(), `${base}/l/${KEY_REDIRECT_LATER}`);
      assert.equal(await page.getByRole("button").count(), 0);
      assert.deepEqual(problems, []);
      await page.close();
    }
  });

  it("fits a phone-sized screen", async () => {
    const phone = PHONE;
    const fits = async (page) => {
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
    };
    {
      // The columns of the layout stack.
      const { page, problems } = await openPage(`/l/${KEY_LAYOUT}`, { viewport: phone });
      await page.getByRole("heading", { name: "Pick a colour" }).waitFor();
      await fits(page);
      const side = await page.locator(".q-el-md").boundingBox();
      const main = await page.locator(".q-el-steps").boundingBox();
      assert.ok(side.y + side.height <= main.y + 1, "the text column is not above the steps column");
      await page.screenshot({ path: path.join(artifacts, "layout-phone.png"), fullPage: true });
      assert.deepEqual(problems, []);
      await page.close();
    }
    const { page, problems } = await openPage(`/l/${KEY_SIGNUP}`, { viewport: phone });
    await page.getByLabel("Your name").waitFor();
    await fits(page);
    await page.screenshot({ path: path.join(artifacts, "step1-phone.png"), fullPage: true });
    await page.getByLabel("Your name").fill("Ann");
    await next(page);
    await page.getByRole("heading", { name: "Thanks" }).waitFor();
    await page.screenshot({ path: path.join(artifacts, "step2-phone.png"), fullPage: true });
    assert.deepEqual(problems, []);
    await page.close();
  });

  // Answers the real server never gives, put in place of its answer to the
  // first step request: the page shows the error text and nothing breaks.
  const broken = [
    { name: "an HTML gateway error", status: 502, contentType: "text/html", body: "<html><body>Bad gateway</body></html>" },
    { name: "a JSON array", status: 200, contentType: "application/json", body: "[1,2]" },
    { name: "a cut-off JSON object", status: 200, contentType: "application/json", body: '{"step_id":"s1","blocks":[' },
  ];
  for (const b of broken) {
    it(`a malformed step answer (${b.name}) shows the error text`, async () => {
      const { page, problems } = await openPage(`/l/${KEY_SIGNUP}`, {
        beforeLoad: (p) =>
          p.route(`${base}/l/${KEY_SIGNUP}`, async (route) => {
            if (route.request().method() !== "POST" || route.request().postDataJSON().init) return route.continue();
            return route.fulfill({ status: b.status, contentType: b.contentType, body: b.body });
          }),
      });
      await page.getByRole("alert").waitFor();
      assert.equal((await page.getByRole("alert").innerText()).trim(), GENERIC_ERROR);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});
