// The palette: the node types of the flow's mode with name and description,
// grouped by kind and filtered by a search box. Choosing one adds a node.

import { memo, useId, useMemo, useState } from "react";
import { runsIn } from "./nodespec";
import type { Catalogue, NodeSpec } from "./nodespec";

// Node types grouped by what they work on; types outside these groups go
// under "Other".
const GROUPS: [string, (type: string) => boolean][] = [
  ["Flow", (t) => ["branch", "merge", "passthrough", "wait", "output", "status", "subflow", "subflow_loop"].includes(t)],
  ["Code", (t) => t.startsWith("javascript")],
  ["JSON", (t) => t.startsWith("json_")],
  ["Store", (t) => t.startsWith("kv_")],
  ["Web page", (t) => t.startsWith("ui")],
  ["Events", (t) => t === "event" || t === "schedule"],
];

function groupOf(type: string): string {
  return GROUPS.find(([, test]) => test(type))?.[0] ?? "Other";
}

export const PALETTE_MIME = "application/x-quelta-node-type";

// Drawn again only when its own props change, not on every edit of the flow.
export const Palette = memo(function Palette({ catalogue, mode, onAdd }: { catalogue: Catalogue; mode: string; onAdd: (type: string) => void }) {
  const [text, setText] = useState("");
  const searchId = useId();
  const groups = useMemo(() => {
    const needle = text.trim().toLowerCase();
    const specs = Object.entries(catalogue)
      .filter(([, s]) => runsIn(s, mode))
      .filter(([type, s]) => !needle || `${type} ${s.name} ${s.description}`.toLowerCase().includes(needle))
      .sort(([, a], [, b]) => a.name.localeCompare(b.name));
    const by = new Map<string, [string, NodeSpec][]>();
    for (const e of specs) by.set(groupOf(e[0]), [...(by.get(groupOf(e[0])) ?? []), e]);
    return [...GROUPS.map(([g]) => g), "Other"].filter((g) => by.has(g)).map((g) => [g, by.get(g)!] as const);
  }, [catalogue, mode, text]);
  return (
    <aside className="palette" aria-label="Node types">
      <label htmlFor={searchId} className="sr-only">
        Search node types
      </label>
      <input id={searchId} type="search" placeholder="Search node types" value={text} onChange={(e) => setText(e.target.value)} />
      {groups.map(([group, specs]) => (
        <section key={group}>
          <h3>{group}</h3>
          <ul>
            {specs.map(([type, s]) => (
              <li key={type}>
                <button
                  type="button"
                  className="palette-item"
                  draggable
                  onDragStart={(e) => e.dataTransfer.setData(PALETTE_MIME, type)}
                  onClick={() => onAdd(type)}
                  aria-describedby={`palette-desc-${type}`}
                  title={s.description}
                >
                  {/* Named "Add <name>" by its text; the description is read as its description. */}
                  <span className="sr-only">Add </span>
                  <span className="palette-name">{s.name}</span>
                  <span className="palette-desc" id={`palette-desc-${type}`} aria-hidden="true">
                    {s.description}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      ))}
      {groups.length === 0 && <p className="muted">No node type matches.</p>}
    </aside>
  );
});
