import { describe, expect, it } from "vitest";
import type { Definition } from "./definition";
import { HISTORY_LIMIT, PAUSE_MS, record, redo, redoName, startHistory, undo, undoName } from "./history";

const def = (name: string): Definition => ({ name, mode: "graph", nodes: [] });

describe("undo history", () => {
  it("undoes and redoes edits by name, and a new edit drops what was undone", () => {
    const [a, b, c, d] = ["a", "b", "c", "d"].map(def);
    let h = record(record(startHistory(a), b, { name: "Rename" }, 1), c, { name: "Delete 2 nodes" }, 2);
    expect([undoName(h), redoName(h)]).toEqual(["Delete 2 nodes", ""]);
    h = undo(h);
    expect(h.present).toBe(b);
    expect([undoName(h), redoName(h)]).toEqual(["Rename", "Delete 2 nodes"]);
    expect(redo(h).present).toBe(c);
    h = undo(h);
    expect(h.present).toBe(a);
    // Nothing further back: the same history.
    expect(undo(h)).toBe(h);
    h = record(h, d, { name: "Add node" }, 3);
    expect([h.present, redoName(h), redo(h)]).toEqual([d, "", h]);
    // Giving the present definition back is no edit.
    expect(record(h, d, { name: "Edit" }, 4)).toBe(h);
  });

  it("makes one entry of the edits of one field until a pause", () => {
    const field = {};
    const other = {};
    const start = def("");
    let h = startHistory(start);
    let t = 1000;
    for (const text of ["H", "He", "Hel"]) h = record(h, def(text), { name: "Edit", group: field }, (t += 100));
    expect(h.past).toHaveLength(1);
    expect(undo(h).present).toBe(start);
    // After a pause, or in another field, or without a group: a new entry each.
    h = record(h, def("Hell"), { name: "Edit", group: field }, (t += PAUSE_MS));
    h = record(h, def("Hello"), { name: "Edit", group: other }, (t += 10));
    h = record(h, def("x"), { name: "Move node" }, (t += 10));
    h = record(h, def("y"), { name: "Move node" }, (t += 10));
    expect(h.past.map((s) => s.def.name)).toEqual(["", "Hel", "Hell", "Hello", "x"]);
    // An undo ends the group: typing again is a new entry.
    h = record(undo(h), def("z"), { name: "Edit", group: other }, (t += 10));
    expect(h.past.map((s) => s.def.name)).toEqual(["", "Hel", "Hell", "Hello", "x"]);
    expect(h.present.name).toBe("z");
  });

  it("keeps the latest entries up to its limit", () => {
    let h = startHistory(def("0"));
    for (let i = 1; i <= HISTORY_LIMIT + 5; i++) h = record(h, def(String(i)), { name: `edit ${i}` }, i);
    expect(h.past).toHaveLength(HISTORY_LIMIT);
    expect(h.past[0].def.name).toBe("5");
  });
});
