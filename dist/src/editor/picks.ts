// The picked nodes of the open flow: a set of node ids of its own, never part
// of the definition. Shift-click and a box on the canvas pick several; a
// plain click on an item picks that item alone. The properties column shows
// the one picked node, or the group when there are several.

import { useCallback, useMemo, useState } from "react";
import type { Definition } from "./definition";
import type { Selection } from "./selection";

export interface NodePicks {
  // The picked ids that name nodes of the definition.
  ids: Set<string>;
  // Selects an item of the flow: a node is then picked alone, anything else picks none.
  select: (s: Selection) => void;
  // Picks exactly these nodes (one of them is also the selected item).
  pick: (ids: Iterable<string>) => void;
  // Adds a node to the picks, or takes it out.
  toggle: (id: string) => void;
}

// `selection` and `select` are the editor's selected item: a node selected
// some other way (an issue, a trace entry) is picked alone.
export function useNodePicks(def: Definition | null, selection: Selection, select: (s: Selection) => void): NodePicks {
  const [raw, setRaw] = useState<Set<string>>(() => new Set());
  // Ids of nodes that are gone (an undo, a delete) drop out.
  const ids = useMemo(() => {
    let list = [...raw];
    if (selection.kind === "node" && !raw.has(selection.id)) list = [selection.id];
    else if (selection.kind !== "node" && (selection.kind !== "flow" || raw.size < 2)) list = [];
    const known = new Set(def?.nodes.map((n) => n.id));
    const kept = list.filter((id) => known.has(id));
    return kept.length === raw.size && kept.every((id) => raw.has(id)) ? raw : new Set(kept);
  }, [def, raw, selection]);

  const pick = useCallback(
    (list: Iterable<string>) => {
      const next = new Set(list);
      setRaw(next);
      const only = next.size === 1 ? [...next][0] : undefined;
      select(only ? { kind: "node", id: only } : { kind: "flow" });
    },
    [select],
  );
  const selectItem = useCallback(
    (s: Selection) => {
      setRaw(new Set(s.kind === "node" ? [s.id] : []));
      select(s);
    },
    [select],
  );
  const toggle = useCallback(
    (id: string) => {
      const next = new Set(ids);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      pick(next);
    },
    [ids, pick],
  );
  return { ids, select: selectItem, pick, toggle };
}
