import { describe, expect, it, vi } from "vitest";
import { discoverKey } from "./key";
import {
  blockSatisfied,
  buildHttpContext,
  buildInitRequest,
  buildStepRequest,
  formatLocalTime,
  splitQuery,
  stepUrl,
} from "./request";
import { safeUrl } from "./safe_url";
import type { WebBlock, WebOutput } from "./types";

const page = { href: "http://h:8080/l/abc?x=1&y=a%20b", search: "?x=1&y=a%20b", host: "h:8080", referrer: "http://r/" };

describe("discoverKey", () => {
  it.each([
    ["/l/abc", "", "abc"],
    ["/l/abc", "?key=fromquery", "fromquery"],
    ["/app/k--my_key-1/x", "", "my_key-1"],
    ["/l/k--inner", "", "inner"],
    ["/l/a%2Db", "", "a-b"],
    ["/other", "", ""],
    ["/l/", "", ""],
  ])("%s%s -> %s", (path, search, want) => {
    expect(discoverKey(path, search)).toBe(want);
  });
});

describe("http_context", () => {
  it("fills the six client keys, the query split but not decoded", () => {
    const now = new Date(2024, 2, 5, 7, 8, 9, 123);
    const hc = buildHttpContext(page, now);
    expect(hc.query).toEqual({ x: "1", y: "a%20b" });
    expect(hc.url).toBe(page.href);
    expect(hc.referer).toBe("http://r/");
    expect(hc.host).toBe("h:8080");
    expect(hc.ts_local).toBe("2024-03-05 07:08:09");
    expect(hc.ts_iso).toBe(now.toISOString());
    expect(typeof hc.tz_local).toBe("string");
    expect(formatLocalTime(new Date(2024, 11, 31, 23, 59, 0))).toBe("2024-12-31 23:59:00");
  });

  it("splits odd query strings", () => {
    expect(splitQuery("")).toEqual({});
    expect(splitQuery("?a&b=&c=1=2&&")).toEqual({ a: "", b: "", c: "1=2" });
  });

  it("init request asks only for init", () => {
    const req = buildInitRequest(page, new Date());
    expect(Object.keys(req).sort()).toEqual(["http_context", "init"]);
    expect(req.init).toBe(true);
  });
});

describe("step requests", () => {
  const blocks: WebBlock[] = [
    { id: "1", type: "markdown", markdown: "hi", key: "md" },
    { id: "2", type: "input-text", key: "name" },
    { id: "3", type: "input-checkbox", key: "agree" },
    { id: "4", type: "input-switch", key: "news" },
    { id: "5", type: "input-yes-no", key: "yn" },
    { id: "6", type: "input-select", key: "kept" },
    { id: "7", type: "input-text" },
  ];
  const last: WebOutput = {
    step_id: "s1",
    node_id: "n1",
    si: "0123456789abcdef0123456789abcdef",
    ed: "e",
    ctx: { kept: "old", other: 1 },
    blocks,
    progress_enabled: false,
    progress_value: 0,
  };

  it("echoes the answer, merges values and fills missing keyed blocks", () => {
    const req = buildStepRequest(page, new Date(), last, { name: "Ann", kept: null }, "next");
    expect(req.step_id).toBe("s1");
    expect(req.node_id).toBe("n1");
    expect(req.si).toBe(last.si);
    expect(req.ed).toBe("e");
    expect(req.next).toBe(true);
    expect(req.back).toBeUndefined();
    // a cleared input stays null; untouched checkboxes and switches are false
    expect(req.ctx).toEqual({ kept: null, other: 1, name: "Ann", agree: false, news: false, yn: "" });
  });

  it("sends a required text of blanks empty on Next, so the server asks again; other values as typed", () => {
    const blanks = {
      blocks: [
        { id: "a", type: "input-text", key: "name", required: true },
        { id: "b", type: "input-textarea", key: "note", required: true },
        { id: "c", type: "input-text", key: "free" },
        { id: "d", type: "input-text", key: "city", required: true },
      ],
    } as WebOutput;
    const values = { name: "   ", note: "\n\t", free: "  ", city: " Oslo " };
    expect(buildStepRequest(page, new Date(), blanks, values, "next").ctx).toEqual({ name: "", note: "", free: "  ", city: " Oslo " });
    expect(buildStepRequest(page, new Date(), blanks, values, "back").ctx).toEqual(values);
  });

  it("back request; nothing echoed that the answer lacked", () => {
    const req = buildStepRequest(page, new Date(), { blocks: [] }, {}, "back");
    expect(req.back).toBe(true);
    expect(req.next).toBeUndefined();
    expect(req.ctx).toEqual({});
    for (const k of ["step_id", "node_id", "si", "ed"]) expect(k in req).toBe(false);
  });

  it.each([
    ["input-text", "x", true],
    ["input-text", "", false],
    ["input-text", null, false],
    ["input-text", undefined, false],
    ["input-choice", 3, false],
    ["input-checkbox", true, true],
    ["input-checkbox", "true", false],
    ["input-switch", false, false],
    ["input-yes-no", "no", true],
    ["input-yes-no", "maybe", false],
    ["markdown", undefined, true],
  ])("required %s with %j -> %s", (type, value, ok) => {
    const ctx = value === undefined ? {} : { k: value };
    expect(blockSatisfied({ id: "b", type, key: "k", required: true }, ctx as never)).toBe(ok);
  });

  it("posts to /l/<key> with the page's query string", () => {
    expect(stepUrl("abc", "")).toBe("/l/abc");
    expect(stepUrl("abc", "?a=1")).toBe("/l/abc?a=1");
    expect(stepUrl("a/b", "")).toBe("/l/a%2Fb");
  });
});

describe("safeUrl", () => {
  const base = "http://h/l/k";
  it.each([
    ["https://example.test/x", true],
    ["http://example.test", true],
    ["/thanks", true],
    ["next?x=1", true],
    ["javascript:alert(1)", false],
    [" JavaScript:alert(1)", false],
    ["java\tscript:alert(1)", false],
    ["data:text/html,<script>alert(1)</script>", false],
    ["mailto:a@b.c", false],
    ["", false],
  ])("%s -> %s", (url, ok) => {
    expect(safeUrl(url, base) !== null).toBe(ok);
  });
});

describe("postStep", () => {
  it("posts JSON without credentials headers and gives up after 60 seconds", async () => {
    const { postStep, RequestError, REQUEST_TIMEOUT_MS } = await import("./request");
    vi.useFakeTimers();
    let seen: RequestInit | undefined;
    vi.stubGlobal(
      "fetch",
      vi.fn((_url: string, init: RequestInit) => {
        seen = init;
        return new Promise((_resolve, reject) =>
          init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
        );
      }),
    );
    try {
      const pending = postStep("k", "", { http_context: buildHttpContext(page, new Date()) });
      const check = expect(pending).rejects.toBeInstanceOf(RequestError);
      await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
      expect(seen!.signal!.aborted).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await check;
      expect(seen!.method).toBe("POST");
      expect(seen!.headers).toEqual({ "Content-Type": "application/json" });
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });
});
