// The undo history of one open flow: the definitions before and after the
// present one, each entry named by the edit that made it. Pure functions; the
// editor keeps one History in its state while the flow is open.

import type { Definition } from "./definition";

// Edits of the same group (one text field) closer together than this make one
// entry: typing is one step per pause.
export const PAUSE_MS = 1000;

// At most this many steps back are kept.
export const HISTORY_LIMIT = 200;

interface Step {
  def: Definition;
  // The edit that led from this definition to the next.
  name: string;
}

export interface History {
  past: Step[];
  present: Definition;
  future: Step[];
  // The group and time of the last entry, for merging the edits of one pause.
  group: unknown;
  at: number;
}

// One edit of the definition: its name ("Delete 3 nodes"), and the group it
// merges with (a text field being typed in; undefined merges with nothing).
export interface EditInfo {
  name: string;
  group?: unknown;
}

export function startHistory(def: Definition): History {
  return { past: [], present: def, future: [], group: undefined, at: 0 };
}

// The history after `next` replaced the present by the edit `info` at time
// `now`. A definition that is the present one changes nothing. An edit of the
// last entry's group within PAUSE_MS of it replaces the present in that entry.
export function record(h: History, next: Definition, info: EditInfo, now: number): History {
  if (next === h.present) return h;
  const merge = info.group !== undefined && info.group === h.group && now - h.at < PAUSE_MS && h.past.length > 0;
  const past = merge ? h.past : [...h.past, { def: h.present, name: info.name }].slice(-HISTORY_LIMIT);
  return { past, present: next, future: [], group: info.group, at: now };
}

// The name of the edit that undo or redo would take back or make again ("" none).
export function undoName(h: History): string {
  return h.past.at(-1)?.name ?? "";
}

export function redoName(h: History): string {
  return h.future.at(-1)?.name ?? "";
}

// The history one step back (the same when there is none).
export function undo(h: History): History {
  const last = h.past.at(-1);
  if (!last) return h;
  return { past: h.past.slice(0, -1), present: last.def, future: [...h.future, { def: h.present, name: last.name }], group: undefined, at: 0 };
}

// The history one step forward again (the same when nothing was undone).
export function redo(h: History): History {
  const next = h.future.at(-1);
  if (!next) return h;
  return { past: [...h.past, { def: h.present, name: next.name }], present: next.def, future: h.future.slice(0, -1), group: undefined, at: 0 };
}
