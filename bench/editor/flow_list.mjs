// Time from navigation to the editor's flow list rendered with 500 flows, in
// Debian's chromium against a real `quelta server` on loopback (a fresh
// database on the cluster that PGHOST/PGPORT/PGUSER name; run.sh starts one).
// Prints each round and the median.
//   Env: QUELTA_BIN (the quelta executable), FLOWS (500), ROUNDS (7).

import { launchBrowser } from "../../tests/browser/browser.mjs";
import { startRealServer } from "../../tests/browser/real_server.mjs";

const quelta = process.env.QUELTA_BIN;
const flows = Number(process.env.FLOWS ?? 500);
const rounds = Number(process.env.ROUNDS ?? 7);
if (!quelta) throw new Error("QUELTA_BIN must name the quelta executable");

const server = await startRealServer({ quelta });
const browser = await launchBrowser();
try {
  for (let i = 0; i < flows; i += 25) {
    await Promise.all(
      Array.from({ length: Math.min(25, flows - i) }, (_, j) => {
        const name = `Flow ${String(i + j).padStart(4, "0")}`;
        const definition = {
          name, mode: "task", tags: ["bench"], task_levels: [{ id: "l1", order: 1, name: "one" }],
          nodes: [{ id: "n1", type: "javascript", version: "0", name: "js", stack_level_id: "l1", stack_level_pos: 1, input_flow: true, config: { code: "$out = $in;" } }],
        };
        return server.api("POST", "/api/admin/flow", { name, definition }).then((r) => {
          if (r.status !== 201) throw new Error(`create ${name}: ${r.status} ${JSON.stringify(r.body)}`);
        });
      }),
    );
  }
  const login = await fetch(`${server.adminUrl}/api/public/authenticate`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: server.username, password: server.password }),
  }).then((r) => r.json());

  const times = [];
  for (let round = 0; round < rounds; round++) {
    const page = await browser.context.newPage();
    await page.goto(`${server.adminUrl}/favicon.ico`);
    await page.evaluate((t) => localStorage.setItem("qlttoken", t), login.token);
    await page.goto(`${server.adminUrl}/#/flows`);
    // performance.now() counts from the navigation's start.
    const ms = await page.waitForFunction(
      (n) => document.querySelectorAll("main tbody tr").length === n && performance.now(),
      flows,
      { polling: "raf", timeout: 30_000 },
    );
    times.push(await ms.jsonValue());
    await page.close();
  }
  const sorted = [...times].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`flow list with ${flows} flows, navigation to rendered (ms): ${times.map((t) => t.toFixed(0)).join(" ")}`);
  console.log(`median ${median.toFixed(0)} ms (goal <= 1000 ms)`);
} finally {
  await browser.close();
  await server.stop();
}
