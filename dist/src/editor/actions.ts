// The editing actions of the open flow that the toolbar, the properties
// column, the keyboard and the clipboard events share: undo and redo, copy,
// cut, paste, duplicate, select all and delete. Each changes the definition
// through the editor's `change` under its own name (one history entry), or
// moves in the history (undo, redo), or reads the definition only (copy).

import { useEffect, useRef } from "react";
import { notify } from "../ui";
import { copyNodes, fragmentText, keepCopy, keptCopy, parseFragment, pasteFragment } from "./clipboard";
import type { Placement } from "./clipboard";
import { removeNodes } from "./definition";
import type { Definition } from "./definition";
import type { NodePicks } from "./picks";
import { forEditor } from "./shortcuts";
import type { FlowEditor } from "./useFlowEditor";

export interface EditAction {
  // The button's text and the shortcut sheet's line.
  name: string;
  // The tooltip: what it would do ("Undo Delete 2 nodes").
  title: string;
  // Key combinations (see shortcuts.ts); copy, cut and paste act on the
  // browser's clipboard events for theirs.
  keys: string[];
  enabled: boolean;
  run: () => void;
}

export type ActionId = "undo" | "redo" | "copy" | "cut" | "paste" | "duplicate" | "selectAll" | "remove";

const plural = (n: number) => (n === 1 ? "1 node" : `${n} nodes`);

// The middle of the graph canvas's view in flow coordinates, read from the
// canvas's transform (undefined without a canvas).
function graphViewCentre(): { x: number; y: number } | undefined {
  const pane = document.querySelector(".react-flow");
  const viewport = document.querySelector(".react-flow__viewport");
  if (!pane || !viewport) return undefined;
  const m = new DOMMatrixReadOnly(getComputedStyle(viewport).transform);
  const r = pane.getBoundingClientRect();
  return { x: (r.width / 2 - m.e) / m.a, y: (r.height / 2 - m.f) / m.a };
}

// Brings the first of the new nodes into view once drawn: a task flow's
// level may be below the fold. A graph's canvas places new nodes in its
// view already.
function showNode(d: Definition, id: string | undefined): void {
  if (!id || d.mode === "graph") return;
  requestAnimationFrame(() => document.querySelector(`[data-node-id="${CSS.escape(id)}"]`)?.scrollIntoView({ block: "nearest" }));
}

export function useEditActions(ed: FlowEditor, picks: NodePicks): Record<ActionId, EditAction> {
  const { def, selection } = ed;
  const count = picks.ids.size;
  // The definition of the latest render: actions run from event handlers.
  const latest = useRef<Definition | null>(def);
  latest.current = def;

  // The text of a copy of the picked nodes ("" none picked).
  const copyText = (): string => (latest.current && picks.ids.size > 0 ? fragmentText(copyNodes(latest.current, picks.ids)) : "");

  // Where new nodes go: the middle of the view, or the selected level (that
  // of the selected node) of a task flow.
  const placement = (d: Definition): Placement => {
    if (d.mode === "graph") return { at: graphViewCentre() };
    if (selection.kind === "level") return { levelId: selection.id };
    if (selection.kind === "node") return { levelId: d.nodes.find((n) => n.id === selection.id)?.stack_level_id };
    return {};
  };

  const paste = (text: string) => {
    const d = latest.current;
    if (!d) return;
    const f = parseFragment(text);
    if (typeof f === "string") return notify(f);
    const r = pasteFragment(d, f, placement(d));
    if (r.ids.length === 0) return notify(d.mode === "task" ? "Add a level first" : "Nodes are pasted into task and graph flows");
    ed.change(r.def, `Paste ${plural(r.ids.length)}`);
    picks.pick(r.ids);
    showNode(d, r.ids[0]);
  };

  const remove = (name: string) => {
    if (count > 0) {
      const ids = picks.ids;
      ed.change((d) => removeNodes(d, ids), `${name} ${plural(ids.size)}`);
      picks.select({ kind: "flow" });
    } else if (selection.kind === "connection") {
      const id = selection.id;
      ed.change((d) => ({ ...d, connections: d.connections?.filter((c) => c.id !== id) }), `${name} connection`);
      picks.select({ kind: "flow" });
    }
  };

  // Copies the picked nodes: kept in the page, and written by `write` (a
  // copy event's) or else to the system clipboard where the page may write
  // it. False when none are picked.
  const copy = (write?: (text: string) => void): boolean => {
    const text = copyText();
    if (!text) return false;
    keepCopy(text);
    if (write) write(text);
    else void navigator.clipboard?.writeText(text).catch(() => {});
    notify(`Copied ${plural(picks.ids.size)}`);
    return true;
  };

  // The clipboard events of the keyboard's copy, cut and paste.
  const handlers = useRef({ copy, paste, remove });
  handlers.current = { copy, paste, remove };
  useEffect(() => {
    const onCopy = (cut: boolean) => (e: ClipboardEvent) => {
      if (!forEditor(e) || !handlers.current.copy((text) => e.clipboardData?.setData("text/plain", text))) return;
      e.preventDefault();
      if (cut) handlers.current.remove("Cut");
    };
    const onPaste = (e: ClipboardEvent) => {
      if (!forEditor(e)) return;
      e.preventDefault();
      handlers.current.paste(e.clipboardData?.getData("text/plain") || keptCopy());
    };
    const copyEvent = onCopy(false);
    const cutEvent = onCopy(true);
    document.addEventListener("copy", copyEvent);
    document.addEventListener("cut", cutEvent);
    document.addEventListener("paste", onPaste);
    return () => {
      document.removeEventListener("copy", copyEvent);
      document.removeEventListener("cut", cutEvent);
      document.removeEventListener("paste", onPaste);
    };
  }, []);

  const canPaste = def?.mode === "graph" || def?.mode === "task";
  return {
    undo: { name: "Undo", title: ed.undoName ? `Undo ${ed.undoName}` : "Nothing to undo", keys: ["Mod+Z"], enabled: !!ed.undoName, run: ed.undo },
    redo: { name: "Redo", title: ed.redoName ? `Redo ${ed.redoName}` : "Nothing to redo", keys: ["Mod+Shift+Z", "Mod+Y"], enabled: !!ed.redoName, run: ed.redo },
    copy: { name: "Copy", title: `Copy ${plural(count)}`, keys: ["Mod+C"], enabled: count > 0, run: () => void copy() },
    cut: {
      name: "Cut",
      title: `Cut ${plural(count)}`,
      keys: ["Mod+X"],
      enabled: count > 0,
      run: () => {
        copy();
        remove("Cut");
      },
    },
    paste: {
      name: "Paste",
      title: "Paste nodes (definition JSON)",
      keys: ["Mod+V"],
      enabled: canPaste,
      // The system clipboard where the page may read it, else the last copy here.
      run: () => {
        const read = navigator.clipboard?.readText() ?? Promise.reject(new Error("no clipboard"));
        void read.then((t) => t || keptCopy(), () => keptCopy()).then(paste);
      },
    },
    duplicate: {
      name: "Duplicate",
      title: `Duplicate ${plural(count)}`,
      keys: ["Mod+D"],
      enabled: count > 0 && canPaste,
      run: () => {
        const d = latest.current;
        if (!d || picks.ids.size === 0) return;
        const f = copyNodes(d, picks.ids);
        const r = pasteFragment(d, f, { offset: { x: 40, y: 40 }, levelId: f.nodes.at(-1)?.stack_level_id });
        if (r.ids.length === 0) return;
        ed.change(r.def, `Duplicate ${plural(r.ids.length)}`);
        picks.pick(r.ids);
        showNode(d, r.ids[0]);
      },
    },
    selectAll: {
      name: "Select all",
      title: "Select all nodes",
      keys: ["Mod+A"],
      enabled: (def?.nodes.length ?? 0) > 0,
      run: () => picks.pick(latest.current?.nodes.map((n) => n.id) ?? []),
    },
    remove: {
      name: "Delete",
      title: count > 0 ? `Delete ${plural(count)}` : "Delete the selected connection",
      keys: ["Delete", "Backspace"],
      enabled: count > 0 || selection.kind === "connection",
      run: () => remove("Delete"),
    },
  };
}
