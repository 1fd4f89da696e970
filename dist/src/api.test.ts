import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LOGIN_PATH, request, REQUEST_TIMEOUT_MS, setToken, setUnauthorizedHandler } from "./api";

// A fetch that answers every request with `status` and the body text, and
// records what was sent.
function answer(status: number, body: string) {
  const sent: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    sent.push({ url, init });
    return new Response(body, { status });
  });
  return sent;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  setToken("");
});

describe("request", () => {
  beforeEach(() => setUnauthorizedHandler(() => {}));

  it("sends JSON with the bearer token, also on the log-in", async () => {
    const sent = answer(200, '{"ok":true}');
    setToken("t0k");
    const a = await request("POST", LOGIN_PATH, { username: "u", password: "p" });
    expect(a).toEqual({ ok: true, status: 200, data: { ok: true }, error: "" });
    expect(sent[0].url).toBe(LOGIN_PATH);
    expect(sent[0].init.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer t0k" });
    expect(sent[0].init.body).toBe('{"username":"u","password":"p"}');
  });

  it.each([
    // status, body, ok, error shown
    [200, "OK", true, ""], // a plain-text success still succeeds
    [200, "null", true, ""],
    [422, '{"error":"A webhook with this key already exists"}', false, "A webhook with this key already exists"],
    [503, '"unexpected end of JSON input"', false, "unexpected end of JSON input"],
    [404, "Not Found", false, "Not Found"],
    [500, "", false, "The request failed (status 500)"],
    [500, '{"message":"x"}', false, "The request failed (status 500)"],
  ])("status %i with body %j", async (status, body, ok, error) => {
    answer(status, body);
    const a = await request("DELETE", "/api/admin/webhooks/1");
    expect(a.ok).toBe(ok);
    expect(a.error).toBe(error);
  });

  it("a 401 drops the token and shows the log-in, except for the log-in itself", async () => {
    const shown = vi.fn();
    setUnauthorizedHandler(shown);
    const sent = answer(401, '{"error":"authentication failed"}');

    setToken("old");
    const login = await request("POST", LOGIN_PATH, {});
    expect(login.error).toBe("authentication failed");
    expect(shown).not.toHaveBeenCalled();

    setToken("old");
    await request("GET", "/api/admin/flow");
    expect(shown).toHaveBeenCalledOnce();
    // The token is gone from the next request.
    expect((sent[1].init.headers as Record<string, string>).Authorization).toBe("Bearer old");
    const after = answer(200, "[]");
    await request("GET", "/api/admin/flow");
    expect(after[0].init.headers).toEqual({ "Content-Type": "application/json" });
  });

  it("hands back the header a request asks for", async () => {
    vi.stubGlobal("fetch", async () => new Response('{"error":"x"}', { status: 422, headers: { "Quelta-Issue-Target": "node n1" } }));
    expect((await request("POST", "/api/admin/flow/validate", {}, { header: "quelta-issue-target" })).header).toBe("node n1");
    expect((await request("POST", "/api/admin/flow/validate", {}, { header: "X-Other" })).header).toBeNull();
    expect(await request("POST", "/api/admin/flow/validate", {})).not.toHaveProperty("header");
  });

  it("aborts after 60 seconds", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("fetch", (_url: string, init: RequestInit) =>
      new Promise((_resolve, reject) => init.signal!.addEventListener("abort", () => reject(new Error("aborted")))),
    );
    const pending = request("GET", "/api/admin/flow");
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
    let done = false;
    void pending.then(() => (done = true));
    await Promise.resolve();
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual({ ok: false, status: 0, data: null, error: "The server did not answer within 60 seconds" });
  });
});
