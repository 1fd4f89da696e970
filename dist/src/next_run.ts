// When a schedule runs next: the server's own answer ("ts_next_run", by its
// scheduler's rules in its time zone) where it gives one; else computed in
// the browser by the same rules: the five-field cron syntax with an
// optional "TZ=<zone> " or "CRON_TZ=<zone> " prefix, "@every <duration>"
// keeping the phase of its last run, and once-off runs at their "run after"
// time. There an expression without a zone is read in UTC, the zone the
// server runs in unless its host sets another.

import type { ScheduleRecord } from "./types";

interface Cron {
  zone: string;
  minutes: Set<number>;
  hours: Set<number>;
  days: Set<number>;
  months: Set<number>;
  weekdays: Set<number>;
  daysRestricted: boolean;
  weekdaysRestricted: boolean;
}

const MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"];
const WEEKDAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];

function value(text: string, low: number, high: number, names?: string[]): number | null {
  if (/^\d+$/.test(text)) {
    const v = Number(text);
    return v >= low && v <= high ? v : null;
  }
  const i = names?.indexOf(text.toLowerCase()) ?? -1;
  return i >= 0 ? low + i : null;
}

// One field: items joined by ","; "*", "?", a value or a range "a-b", with
// an optional step "/n" ("5/15" runs from 5 to the end of the field).
function field(text: string, low: number, high: number, names?: string[]): Set<number> | null {
  const out = new Set<number>();
  for (const item of text.split(",")) {
    const [range, stepText, extra] = item.split("/");
    if (extra !== undefined || range === "") return null;
    const step = stepText === undefined ? 1 : /^\d+$/.test(stepText) ? Number(stepText) : 0;
    if (step < 1) return null;
    let from = low;
    let to = high;
    if (range !== "*" && range !== "?") {
      const parts = range.split("-");
      if (parts.length > 2) return null;
      const a = value(parts[0], low, high, names);
      const b = parts.length === 2 ? value(parts[1], low, high, names) : stepText === undefined ? a : high;
      if (a === null || b === null || a > b) return null;
      from = a;
      to = b;
    }
    for (let v = from; v <= to; v += step) out.add(v);
  }
  return out;
}

function zoneKnown(zone: string): boolean {
  try {
    new Intl.DateTimeFormat("en-US", { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

// A cron expression, or null when the server would refuse it.
export function parseCron(expression: string): Cron | null {
  let text = expression.trimStart();
  let zone = "UTC";
  const prefix = /^(?:CRON_)?TZ=(\S+) /.exec(text);
  if (prefix) {
    zone = prefix[1];
    if (!zoneKnown(zone)) return null;
    text = text.slice(prefix[0].length);
  }
  const f = text.trim().split(/\s+/);
  if (f.length !== 5 || f[0].startsWith("@")) return null;
  const minutes = field(f[0], 0, 59);
  const hours = field(f[1], 0, 23);
  const days = field(f[2], 1, 31);
  const months = field(f[3], 1, 12, MONTHS);
  const weekdays = field(f[4], 0, 6, WEEKDAYS);
  if (!minutes || !hours || !days || !months || !weekdays) return null;
  const open = (s: string) => s === "*" || s === "?";
  return { zone, minutes, hours, days, months, weekdays, daysRestricted: !open(f[2]), weekdaysRestricted: !open(f[4]) };
}

// The wall-clock time of `instant` in `zone`, as the UTC fields of a Date.
function wallClock(instant: number, zone: string): number {
  if (zone === "UTC") return instant;
  const parts = new Intl.DateTimeFormat("en-US", {
    timeZone: zone,
    hourCycle: "h23",
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
  }).formatToParts(new Date(instant));
  const n = (type: string) => Number(parts.find((p) => p.type === type)?.value ?? 0);
  return Date.UTC(n("year"), n("month") - 1, n("day"), n("hour"), n("minute"));
}

// The instant at which `zone` shows the wall-clock time `wall`; a time that
// a clock change skipped maps to the moment of the change, near enough.
function instantOf(wall: number, zone: string): number {
  if (zone === "UTC") return wall;
  const first = wall - (wallClock(wall, zone) - wall);
  return wall - (wallClock(first, zone) - first);
}

function matchesDay(c: Cron, d: Date): boolean {
  const day = c.days.has(d.getUTCDate());
  const week = c.weekdays.has(d.getUTCDay());
  return c.daysRestricted && c.weekdaysRestricted ? day || week : day && week;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const SEARCH_MS = 10 * 366 * 24 * HOUR;

// The first whole minute after `after` that the expression matches; null
// when none lies within ten years ("0 0 30 2 *").
export function nextCron(c: Cron, after: Date): Date | null {
  const start = Math.floor(after.getTime() / MINUTE) * MINUTE + MINUTE;
  let wall = wallClock(start, c.zone);
  const limit = wall + SEARCH_MS;
  while (wall < limit) {
    const d = new Date(wall);
    if (!c.months.has(d.getUTCMonth() + 1)) {
      wall = Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 1);
    } else if (!matchesDay(c, d)) {
      wall = Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate() + 1);
    } else if (!c.hours.has(d.getUTCHours())) {
      wall = Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), d.getUTCHours() + 1);
    } else if (!c.minutes.has(d.getUTCMinutes())) {
      wall += MINUTE;
    } else {
      const at = instantOf(wall, c.zone);
      if (at >= start) return new Date(at);
      wall += MINUTE;
    }
  }
  return null;
}

// A duration of "@every": Go's notation ("90s", "1h30m", "1.5h").
export function parseDuration(text: string): number | null {
  const units: Record<string, number> = { ns: 1e-6, us: 1e-3, "µs": 1e-3, ms: 1, s: 1000, m: MINUTE, h: HOUR };
  const re = /(\d+(?:\.\d*)?|\.\d+)(ns|us|µs|ms|s|m|h)/gy;
  let total = 0;
  let end = 0;
  for (const m of text.matchAll(re)) {
    total += Number(m[1]) * units[m[2]];
    end = (m.index ?? 0) + m[0].length;
  }
  return text !== "" && end === text.length ? total : null;
}

// A time of the record, or null when it is absent or the zero time.
function time(ts: string | null | undefined): Date | null {
  if (!ts) return null;
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) || d.getUTCFullYear() <= 1 ? null : d;
}

// The schedule's next run, or null when it has none (inactive, done, or an
// interval that has not run yet and so has no known phase). A record that
// carries "ts_next_run" (null too) has the server's answer.
export function nextRun(s: ScheduleRecord, now: Date): Date | null {
  if (s.ts_next_run !== undefined) return time(s.ts_next_run);
  if (!s.active) return null;
  const lastRun = time(s.ts_last_run);
  if (s.once) {
    if (lastRun) return null;
    const after = time(s.run_after_ts) ?? now;
    const before = time(s.run_before_ts);
    if (before && before < now) return null;
    return after > now ? after : now;
  }
  const cron = s.cron ?? "";
  if (cron.startsWith("@every ")) {
    const every = parseDuration(cron.slice(7));
    if (!every || !lastRun) return null;
    const last = lastRun.getTime();
    const behind = Math.max(0, Math.floor((now.getTime() - last) / every));
    return new Date(last + (behind + 1) * every);
  }
  const parsed = parseCron(cron);
  return parsed ? nextCron(parsed, now) : null;
}
