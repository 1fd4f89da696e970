// Views are addressed by the fragment only ("#/flows", "#/flows/<id>/view"):
// the server serves "/" and the tree's files, so a reload of any view asks it
// for nothing else.

import { useSyncExternalStore } from "react";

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
  window.location.hash = href(...segments);
}
