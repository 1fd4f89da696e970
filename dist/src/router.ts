// Views are addressed by the fragment only ("#/flows", "#/flows/<id>/view"):
// the server serves "/" and the tree's files, so a reload of any view asks it
// for nothing else. A view may guard its leaving (a flow with unsaved
// changes): every route away from it then asks the guard first, whether a
// link, go(), the browser's back and forward buttons, a typed address or
// leave() (logging out).

import { useSyncExternalStore } from "react";

// Asked before the view is left for `to` (a fragment; "" when the view ends
// another way, such as logging out); it calls `proceed` to leave, or not.
export type LeaveGuard = (to: string, proceed: () => void) => void;

let guard: LeaveGuard | null = null;
// The fragment the guard holds the page on.
let guarded = "";

// Puts a guard on the current view until the function it returns is called.
export function guardLeaving(g: LeaveGuard): () => void {
  guard = g;
  guarded = window.location.hash;
  return () => {
    if (guard === g) guard = null;
  };
}

// Runs `proceed` (leaving the view another way than by its fragment) once
// the guard, if any, lets it.
export function leave(proceed: () => void): void {
  if (!guard) return proceed();
  const g = guard;
  g("", () => {
    if (guard === g) guard = null;
    proceed();
  });
}

// Opens the view at fragment `to` once the guard, if any, lets it.
export function navigate(to: string): void {
  leave(() => {
    window.location.hash = to;
  });
}

if (typeof window !== "undefined") {
  // Links to views ask the guard before the address changes (registered
  // before React's listeners, in the capture phase).
  document.addEventListener(
    "click",
    (e) => {
      if (!guard || e.defaultPrevented || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
      const a = (e.target as Element | null)?.closest?.("a[href^='#']");
      if (!a || a.getAttribute("target")) return;
      e.preventDefault();
      navigate(a.getAttribute("href")!);
    },
    true,
  );
  // Back, forward and typed addresses change it first: the address goes back
  // to the guarded view (this listener runs before the route's) until the
  // guard lets the page leave.
  window.addEventListener("hashchange", () => {
    if (!guard || window.location.hash === guarded) return;
    const to = window.location.hash;
    window.history.replaceState(null, "", guarded);
    navigate(to);
  });
}

function subscribe(l: () => void): () => void {
  window.addEventListener("hashchange", l);
  return () => window.removeEventListener("hashchange", l);
}

// The view path as segments: "#/stores/app%3A/items" gives ["stores", "app:", "items"].
export function useRoute(): string[] {
  const hash = useSyncExternalStore(subscribe, () => window.location.hash);
  return parseRoute(hash);
}

export function parseRoute(hash: string): string[] {
  return hash
    .replace(/^#\/?/, "")
    .split("/")
    .filter((s) => s !== "")
    .map((s) => {
      try {
        return decodeURIComponent(s);
      } catch {
        return s;
      }
    });
}

// The fragment of a view made of the given segments, each encoded.
export function href(...segments: string[]): string {
  return "#/" + segments.map(encodeURIComponent).join("/");
}

export function go(...segments: string[]): void {
  navigate(href(...segments));
}
