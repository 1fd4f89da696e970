// The web-flow page in a real browser (Debian's chromium, headless).
//
// By default the page runs against the fake link server of this folder. With
// QUELTA_BROWSER_BASE_URL set (e.g. http://127.0.0.1:8080) it runs against
// that server instead, which must have the flows of fixtures.mjs saved, linked
// under their keys and activated (all but the inactive one).
// Screenshots go to QUELTA_BROWSER_ARTIFACTS (default: ./artifacts).

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { startFakeLinkServer } from "./fake_link_server.mjs";
import { KEY_INACTIVE, KEY_SIGNUP, links } from "./fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, "../../dist_ui");
const require = createRequire(path.join(uiDir, "package.json"));
const { chromium } = require("playwright-core");

const buildDir = process.env.QUELTA_DIST_UI_BUILD ?? path.join(uiDir, "build");
const artifacts = process.env.QUELTA_BROWSER_ARTIFACTS ?? path.join(here, "artifacts");
const chromiumPath = process.env.QUELTA_CHROMIUM ?? "/usr/bin/chromium";
const GENERIC_ERROR = "Something went wrong, please try again later";

let base, fake, context, profile;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  if (process.env.QUELTA_BROWSER_BASE_URL) {
    base = process.env.QUELTA_BROWSER_BASE_URL.replace(/\/$/, "");
  } else {
    fake = await startFakeLinkServer({ buildDir, links });
    base = fake.url;
  }
  profile = mkdtempSync(path.join(os.tmpdir(), "quelta-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    reducedMotion: "reduce",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
    ],
  });
});

after(async () => {
  await context?.close();
  await fake?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// A fresh page that fails the test on any script error or dialog.
async function openPage(url, viewport) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("dialog", async (d) => {
    problems.push(`dialog: ${d.message()}`);
    await d.dismiss();
  });
  await page.goto(base + url);
  return { page, problems };
}

async function fillName(page, value) {
  await page.getByLabel("Your name").fill(value);
}

async function next(page, label = "Continue") {
  await page.getByRole("button", { name: label }).click();
}

describe("web flow in the browser", () => {
  it("two steps: required input, value carried by ${web:...}, progress, back, redirect", async () => {
    const { page, problems } = await openPage(`/l/${KEY_SIGNUP}`);
    await page.getByRole("heading", { name: "Tell us about you" }).waitFor();
    assert.equal(await page.title(), "Sign up");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "quelta_light");
    // The first input has the focus.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "name");
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "50");
    assert.ok(await page.getByText("Acme Clinic", { exact: true }).isVisible());
    await page.screenshot({ path: path.join(artifacts, "step1-desktop.png"), fullPage: true });

    // Empty required input: the same step again.
    await next(page);
    await page.getByText("Please complete the required fields.").waitFor();
    assert.ok(await page.getByRole("heading", { name: "Tell us about you" }).isVisible());

    // Filled: on to step 2, which shows the typed value. Enter submits.
    await fillName(page, "Ann Example");
    await page.getByLabel("Your name").press("Enter");
    await page.getByRole("heading", { name: "Thanks" }).waitFor();
    assert.match(await page.locator(".q-block-md").innerText(), /Hello Ann Example, you are all set\./);
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "100");
    await page.screenshot({ path: path.join(artifacts, "step2-desktop.png"), fullPage: true });

    if (fake) {
      const sent = fake.requests.filter((r) => r.key === KEY_SIGNUP).map((r) => r.body);
      assert.equal(sent[0].init, true);
      const filled = sent.find((b) => b.ctx?.name === "Ann Example");
      assert.equal(filled.next, true);
      assert.equal(filled.ctx.news, false);
      assert.match(filled.http_context.ts_local, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      assert.match(filled.si, /^[0-9a-f]{32}$/);
    }

    // Back keeps the value.
    await page.getByRole("button", { name: "Change" }).click();
    await page.getByRole("heading", { name: "Tell us about you" }).waitFor();
    assert.equal(await page.getByLabel("Your name").inputValue(), "Ann Example");

    // Forward again, then Finish redirects at once.
    await next(page);
    await page.getByRole("heading", { name: "Thanks" }).waitFor();
    await Promise.all([page.waitForURL(/\/thanks-e2e$/), next(page, "Finish")]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("finds its key in ?key= as well", async () => {
    const { page, problems } = await openPage(`/l/?key=${KEY_SIGNUP}`);
    await page.getByRole("heading", { name: "Tell us about you" }).waitFor();
    if (fake) assert.ok(fake.requests.some((r) => r.url === `/l/${KEY_SIGNUP}?key=${KEY_SIGNUP}`));
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("an inactive link shows the error text", async () => {
    const { page, problems } = await openPage(`/l/${KEY_INACTIVE}`);
    await page.getByRole("alert").waitFor();
    assert.equal((await page.getByRole("alert").innerText()).trim(), GENERIC_ERROR);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("a typed script never runs", async () => {
    const { page, problems } = await openPage(`/l/${KEY_SIGNUP}`);
    await page.getByLabel("Your name").waitFor();
    const probe =
      `<img src=x onerror="window.__xss=1;alert(1)"><script>window.__xss=2</script>` +
      `[x](javascript:window.__xss=3)<svg onload="window.__xss=4"></svg>`;
    await fillName(page, probe);
    await next(page);
    await page.getByRole("heading", { name: "Thanks" }).waitFor();
    await page.locator(".q-block-md a").first().click().catch(() => {});
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator(".q-block-md script, .q-block-md [onerror], .q-block-md [onload]").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("fits a phone-sized screen", async () => {
    const { page, problems } = await openPage(`/l/${KEY_SIGNUP}`, { width: 390, height: 844 });
    await page.getByLabel("Your name").waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
    await page.screenshot({ path: path.join(artifacts, "step1-phone.png"), fullPage: true });
    await fillName(page, "Ann");
    await next(page);
    await page.getByRole("heading", { name: "Thanks" }).waitFor();
    await page.screenshot({ path: path.join(artifacts, "step2-phone.png"), fullPage: true });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
