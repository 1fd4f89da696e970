// A real `quelta server` for the browser tests: a fresh database on the
// cluster named by PGHOST/PGPORT/PGUSER[/PGPASSWORD], free loopback ports for
// both listeners, and a default user with a known password. The fixture flows
// are created, activated and linked through the admin API, as an operator
// would. stop() ends the server with SIGTERM and fails unless it exits cleanly.

import { execFile, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

const USERNAME = "browser-admin";
const START_TIMEOUT_MS = 30_000;
const STOP_TIMEOUT_MS = 30_000;

// A loopback port that nothing listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves once `url` answers at all; rejects when the process ends first or
// the time runs out.
async function waitUntilServing(url, exited) {
  const deadline = Date.now() + START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (exited.done) throw new Error(`quelta server exited during start-up (${exited.how})`);
    try {
      await fetch(url, { signal: AbortSignal.timeout(1000) });
      return;
    } catch {
      await sleep(100);
    }
  }
  throw new Error(`quelta server did not answer on ${url} within ${START_TIMEOUT_MS} ms`);
}

function dbEnv() {
  for (const name of ["PGHOST", "PGPORT", "PGUSER"]) {
    if (!process.env[name]) throw new Error(`${name} is not set: run under scripts/test or source a pg-cluster env file`);
  }
  return {
    QUELTA_DB_HOST: process.env.PGHOST,
    QUELTA_DB_PORT: process.env.PGPORT,
    QUELTA_DB_USER: process.env.PGUSER,
    // The server insists on a password; a cluster that trusts local logins ignores it.
    QUELTA_DB_PASSWORD: process.env.PGPASSWORD || "unused-by-trust-auth",
    QUELTA_DB_SSLMODE: "disable",
  };
}

// The admin API with a bearer token; each call resolves to {status, body}.
function adminClient(adminUrl, token) {
  return async (method, path, body) => {
    const res = await fetch(adminUrl + path, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { "Content-Type": "application/json" }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed = text;
    try { parsed = JSON.parse(text); } catch { /* plain text answer */ }
    return { status: res.status, body: parsed };
  };
}

async function expectStatus(what, answer, status) {
  const got = await answer;
  if (got.status !== status) {
    throw new Error(`${what}: expected ${status}, got ${got.status} ${JSON.stringify(got.body)}`);
  }
  return got.body;
}

// Saves `flow` as a new flow (its definition keeps its own id), activates it
// unless `active` is false, and links it under `key`. Resolves to the flow id.
async function installWebFlow(api, { key, flow, active }) {
  const saved = await expectStatus(`create flow "${flow.name}"`,
    api("POST", "/api/admin/flow?preserve_id=yes", { name: flow.name, description: flow.description ?? "", mode: flow.mode, definition: flow }), 201);
  if (active) await expectStatus(`activate flow "${flow.name}"`, api("GET", `/api/admin/flow/activate/${saved.id}`), 200);
  await expectStatus(`link "${key}"`, api("POST", "/api/admin/links", { key, flow_id: saved.id }), 201);
  return saved.id;
}

// Starts the server; `links` maps a key to {flow, active}; `signingSecret`
// (hex) fixes the token signing key, so that a test can make tokens of its
// own. Resolves to { url (the inbound listener), adminUrl, api, username,
// password, token (a session of that user), log(), stop() }.
export async function startRealServer({ quelta, links = {}, signingSecret }) {
  const dbName = `quelta_browser_${process.pid}_${randomBytes(4).toString("hex")}`;
  const password = randomBytes(18).toString("base64url");
  const db = dbEnv();
  await run("createdb", [dbName]);

  let child, exited, output = "";
  const dropDb = () => run("dropdb", ["--if-exists", "--force", dbName]).catch(() => {});
  try {
    // Ports are free when chosen but another process may take one before the
    // server binds it: a start that fails is tried again with new ports.
    let adminUrl, url;
    for (let attempt = 1; ; attempt++) {
      const [adminPort, inboundPort] = [await freePort(), await freePort()];
      adminUrl = `http://127.0.0.1:${adminPort}`;
      url = `http://127.0.0.1:${inboundPort}`;
      child = spawn(quelta, ["server"], {
        env: {
          PATH: process.env.PATH,
          ...db,
          QUELTA_DB_NAME: dbName,
          QUELTA_CREATE_DEFAULT_USER: "true",
          QUELTA_DEFAULT_USERNAME: USERNAME,
          QUELTA_DEFAULT_PASSWORD: password,
          QUELTA_LISTEN_ADDRESS_ADMIN: `127.0.0.1:${adminPort}`,
          QUELTA_LISTEN_ADDRESS_INBOUND: `127.0.0.1:${inboundPort}`,
          QUELTA_URL_ADMIN: adminUrl,
          QUELTA_URL_INBOUND: url,
          QUELTA_TELEMETRY_MODE: "disabled",
          ...(signingSecret ? { QUELTA_JWT_SIGNING_SECRET: signingSecret } : {}),
        },
        stdio: ["ignore", "pipe", "pipe"],
      });
      exited = { done: false, how: "", promise: null };
      exited.promise = new Promise((resolve) => child.on("exit", (code, signal) => {
        exited.done = true;
        exited.how = signal ? `signal ${signal}` : `code ${code}`;
        resolve({ code, signal });
      }));
      child.stdout.on("data", (d) => { output += d; });
      child.stderr.on("data", (d) => { output += d; });
      try {
        await waitUntilServing(`${url}/l/`, exited);
        await waitUntilServing(`${adminUrl}/`, exited);
        break;
      } catch (e) {
        if (!exited.done) { child.kill("SIGKILL"); await exited.promise; }
        if (attempt >= 3) throw new Error(`${e.message}\n${output}`);
        output = "";
      }
    }

    const login = await fetch(`${adminUrl}/api/public/authenticate`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: USERNAME, password }),
    });
    if (login.status !== 200) throw new Error(`log-in failed: ${login.status} ${await login.text()}`);
    const { token } = await login.json();
    const api = adminClient(adminUrl, token);
    for (const [key, link] of Object.entries(links)) await installWebFlow(api, { key, ...link });

    let stopped = false;
    // Ends the server with SIGTERM and drops the database; rejects unless the
    // server exited by itself with status 0.
    const stopServer = async () => {
      if (stopped) return;
      stopped = true;
      try {
        if (exited.done) throw new Error(`quelta server had already exited (${exited.how})\n${output}`);
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), STOP_TIMEOUT_MS);
        const { code } = await exited.promise;
        clearTimeout(timer);
        if (code !== 0) throw new Error(`quelta server did not exit cleanly on SIGTERM (${exited.how})\n${output}`);
      } finally {
        await dropDb();
      }
    };
    return {
      url,
      adminUrl,
      api,
      username: USERNAME,
      password,
      token,
      log: () => output,
      // Stops the server (see stopServer); with `logDir` its log is written
      // there as server.log, also when stopping fails.
      async stop(logDir) {
        try {
          await stopServer();
        } finally {
          if (logDir) writeFileSync(path.join(logDir, "server.log"), output);
        }
      },
    };
  } catch (e) {
    if (child && exited && !exited.done) { child.kill("SIGKILL"); await exited.promise; }
    await dropDb();
    throw e;
  }
}
