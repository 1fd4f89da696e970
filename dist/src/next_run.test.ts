import { describe, expect, it } from "vitest";
import { nextCron, nextRun, parseCron, parseDuration } from "./next_run";
import type { ScheduleRecord } from "./types";

const at = (iso: string) => new Date(iso);
const next = (expr: string, after: string) => nextCron(parseCron(expr)!, at(after))?.toISOString() ?? null;

describe("cron next run", () => {
  it.each([
    ["*/15 * * * *", "2026-03-10T10:07:30Z", "2026-03-10T10:15:00.000Z"],
    ["0 7 * * 1-5", "2026-03-13T08:00:00Z", "2026-03-16T07:00:00.000Z"], // Friday after 7 -> Monday
    ["0 7 * * mon-fri", "2026-03-13T08:00:00Z", "2026-03-16T07:00:00.000Z"],
    ["30 12 1 jan *", "2026-03-10T00:00:00Z", "2027-01-01T12:30:00.000Z"],
    ["5/20 * * * *", "2026-03-10T10:46:00Z", "2026-03-10T11:05:00.000Z"], // 5, 25, 45 only
    // Both day fields restricted: either matches (the 15th or a Sunday).
    ["0 0 15 * 0", "2026-03-10T00:00:00Z", "2026-03-15T00:00:00.000Z"],
    ["0 0 13 * 5", "2026-03-10T00:00:00Z", "2026-03-13T00:00:00.000Z"],
    // Strictly after: a matching minute is not its own next run.
    ["0 * * * *", "2026-03-10T10:00:00Z", "2026-03-10T11:00:00.000Z"],
    ["TZ=Europe/Oslo 0 9 * * *", "2026-07-01T00:00:00Z", "2026-07-01T07:00:00.000Z"],
    ["CRON_TZ=America/New_York 0 9 * * *", "2026-01-05T00:00:00Z", "2026-01-05T14:00:00.000Z"],
    ["0 0 30 2 *", "2026-01-01T00:00:00Z", null],
  ])("%s after %s -> %s", (expr, after, want) => {
    expect(next(expr, after)).toBe(want);
  });

  it("refuses what the server refuses", () => {
    for (const bad of ["* * * *", "@daily", "60 * * * *", "* * * * 7", "5-1 * * * *", "*/0 * * * *", "TZ=Mars/Base * * * * *", "1,,2 * * * *"]) {
      expect(parseCron(bad), bad).toBeNull();
    }
  });

  it("reads Go durations", () => {
    expect(parseDuration("15m")).toBe(900_000);
    expect(parseDuration("1h30m")).toBe(5_400_000);
    expect(parseDuration("1.5s")).toBe(1500);
    expect(parseDuration("15")).toBeNull();
    expect(parseDuration("m")).toBeNull();
  });
});

describe("schedule next run", () => {
  const base: ScheduleRecord = {
    name: "s", description: "", active: true, flow_id: "f", cron: null, once: false, run_after_ts: null, run_before_ts: null,
    event_retention: null, disable_ok_events: false, disable_error_events: false,
  };
  const now = at("2026-03-10T10:07:00Z");
  it.each<[string, Partial<ScheduleRecord>, string | null]>([
    ["cron", { cron: "0 * * * *" }, "2026-03-10T11:00:00.000Z"],
    ["inactive", { cron: "0 * * * *", active: false }, null],
    ["interval keeps the phase of its last run", { cron: "@every 15m", ts_last_run: "2026-03-10T09:30:00Z" }, "2026-03-10T10:15:00.000Z"],
    ["interval that has not run", { cron: "@every 15m" }, null],
    ["once-off, later", { once: true, run_after_ts: "2026-03-11T08:00:00Z" }, "2026-03-11T08:00:00.000Z"],
    ["once-off, due: at once", { once: true, run_after_ts: "2026-03-01T08:00:00Z" }, now.toISOString()],
    ["once-off, done", { once: true, ts_last_run: "2026-03-09T08:00:00Z" }, null],
    ["once-off, window closed", { once: true, run_before_ts: "2026-03-09T08:00:00Z" }, null],
    ["zero last-run time is none", { once: true, ts_last_run: "0001-01-01T00:00:00Z" }, now.toISOString()],
    // The server's answer wins, its null included; the browser computes only without one.
    ["the server's next run", { cron: "0 * * * *", ts_next_run: "2026-03-10T12:30:00+01:00" }, "2026-03-10T11:30:00.000Z"],
    ["the server's none", { cron: "0 * * * *", ts_next_run: null }, null],
  ])("%s", (_, patch, want) => {
    expect(nextRun({ ...base, ...patch }, now)?.toISOString() ?? null).toBe(want);
  });
});
