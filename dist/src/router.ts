// Views are addressed by the fragment only ("#/flows", "#/flows/<id>/view"):
// the server serves "/" and the tree's files, so a reload of any view asks it
// for nothing else. A view may guard its leaving (a flow with unsaved
// changes): every route away from it then asks the guard first, whether a
// link, go(), the browser's back and forward buttons, a typed address or
// leave() (logging out).

import { useSyncExternalStore } from "react";

// Asked before the view is left for `to` (a fragment; "" when the view ends
// another way, such as logging out); it calls `answer` with whether to leave.
export type LeaveGuard = (to: string, answer: (leave: boolean) => void) => void;

let guard: LeaveGuard | null = null;
// The fragment the guard holds the page on, and whether the address has
// moved on (back, forward, typed) while the guard is asked: the route then
// stays on the guarded view.
let guarded = "";
let holding = false;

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
export function leave(proceed: () => void, to = ""): void {
  const g = guard;
  if (!g) return proceed();
  g(to, (yes) => {
    if (!yes) return;
    if (guard === g) guard = null;
    proceed();
  });
}

// Opens the view at fragment `to` once the guard, if any, lets it.
export function navigate(to: string): void {
  leave(() => {
    window.location.hash = to;
  }, to);
}

if (typeof window !== "undefined") {
  // Links to views ask the guard before the address changes (in the capture
  // phase, before any handler of the link).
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
  // Back, forward and a typed address change the address first. The route
  // holds on the guarded view (this listener runs before the route's) while
  // the guard is asked: leaving shows the new address's view, staying puts
  // the guarded address back as a new entry.
  window.addEventListener("hashchange", () => {
    const g = guard;
    if (!g || holding || window.location.hash === guarded) return;
    holding = true;
    g(window.location.hash, (yes) => {
      holding = false;
      if (!yes) return window.history.pushState(null, "", guarded);
      if (guard === g) guard = null;
      window.dispatchEvent(new HashChangeEvent("hashchange"));
    });
  });
}

function subscribe(l: () => void): () => void {
  window.addEventListener("hashchange", l);
  return () => window.removeEventListener("hashchange", l);
}

function currentHash(): string {
  return holding ? guarded : window.location.hash;
}

// The view path as segments: "#/stores/app%3A/items" gives ["stores", "app:", "items"].
export function useRoute(): string[] {
  const hash = useSyncExternalStore(subscribe, currentHash);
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
