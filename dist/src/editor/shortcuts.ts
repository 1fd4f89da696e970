// The editor's keyboard shortcuts: one keydown listener that runs the first
// shortcut whose key combination matches, and the names of the combinations
// as the platform writes them (Ctrl on most systems, Cmd on Apple's). The
// shortcut sheet lists the same shortcuts.

import { useEffect, useRef } from "react";

export interface Shortcut {
  // Key combinations: "Mod+Z", "Mod+Shift+Z", "Delete", "?" ("Mod" is Ctrl or Cmd).
  keys: string[];
  // What it does, as the shortcut sheet says it.
  label: string;
  // Without `run` the browser's own action of the keys is kept and the page
  // acts on the event that it fires (copy, cut and paste).
  run?: () => void;
  // Whether it also acts while a text field has focus (Ctrl+S does, Delete does not).
  inFields?: boolean;
}

const apple = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform);

// The combination of a key event: modifiers in the order Mod, Alt, Shift, then
// the key (a letter upper-cased). Shift is left out for printable keys other
// than letters, since it is part of the character ("?" is Shift+/).
export function comboOf(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">): string {
  const letter = /^[a-z]$/i.test(e.key);
  const printable = e.key.length === 1;
  const mods = [
    (e.ctrlKey || e.metaKey) && "Mod",
    e.altKey && "Alt",
    e.shiftKey && (letter || !printable) && "Shift",
  ].filter(Boolean);
  return [...mods, letter ? e.key.toUpperCase() : e.key].join("+");
}

// A combination as shown to the user: "Mod+Shift+Z" reads "Ctrl+Shift+Z" (or "Cmd+Shift+Z").
export function keyText(combo: string): string {
  return combo.replace(/^Mod\b/, apple ? "Cmd" : "Ctrl");
}

// Whether a key or clipboard event goes to the editor itself: no dialog is
// open (its own keys hold) and, unless `inFields`, no text field has focus.
export function forEditor(e: Event, inFields = false): boolean {
  if (e.defaultPrevented || document.querySelector("dialog[open]")) return false;
  const target = e.target as HTMLElement | null;
  return inFields || !target?.closest?.("input, textarea, select, [contenteditable=true]");
}

// Runs the matching shortcut of `list` on each keydown of the page that goes
// to the editor (see forEditor). The listener runs first (in the capture
// phase) and a key it acts on goes no further, so a code field's own binding
// of the same keys (Ctrl+Enter) does not act as well.
export function useShortcuts(list: Shortcut[]): void {
  const current = useRef(list);
  current.current = list;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const combo = comboOf(e);
      const hit = current.current.find((s) => s.keys.includes(combo) && forEditor(e, s.inFields));
      if (!hit?.run) return;
      e.preventDefault();
      e.stopPropagation();
      hit.run();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
}
