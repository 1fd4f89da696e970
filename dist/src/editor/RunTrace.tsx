// What a run did, as the test panel and a recorded run's page show it: the
// statistics as a table, and the trace as a list whose entries open their
// envelope's data (or say that the run history did not keep it) and select the
// node they reached.

import { useState } from "react";
import type { TraceEnvelope } from "../runs";
import type { Definition } from "./definition";
import type { Selection } from "./selection";

export function nodeName(def: Definition, id: string | undefined): string {
  if (!id) return "";
  return def.nodes.find((n) => n.id === id)?.name ?? id;
}

// One trace entry's one-line summary: where the envelope came from and went.
function traceLine(def: Definition, e: TraceEnvelope): string {
  const m = e.meta ?? {};
  const from = m.src_node_id ? `${nodeName(def, m.src_node_id)}.${m.src_node_key ?? ""}` : "flow input";
  const to = m.dst_node_id ? `${nodeName(def, m.dst_node_id)}.${m.dst_node_key ?? ""}` : "flow output";
  return `${from} → ${to}${m.is_sub_flow ? " (subflow)" : ""}`;
}

export function RunStats({ stats }: { stats: Record<string, unknown> | null }) {
  return (
    <table className="stats" aria-label="Statistics">
      <tbody>
        {Object.entries(stats ?? {}).map(([k, v]) => (
          <tr key={k}>
            <th scope="row">{k.replace(/_/g, " ")}</th>
            <td>{String(v)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// The trace of a run of `def`; an entry that reached one of its nodes
// selects it when opened.
export function RunTrace({ def, trace, onSelect }: { def: Definition; trace: TraceEnvelope[]; onSelect: (s: Selection) => void }) {
  const [open, setOpen] = useState<number | null>(null);
  return (
    <ol className="trace" aria-label="Trace">
      {trace.map((e, i) => {
        const target = e.meta?.dst_node_id || e.meta?.src_node_id;
        const known = !!target && def.nodes.some((n) => n.id === target);
        return (
          <li key={i}>
            <button
              type="button"
              className="trace-entry"
              aria-expanded={open === i}
              onClick={() => {
                setOpen(open === i ? null : i);
                if (known) onSelect({ kind: "node", id: target! });
              }}
            >
              {i + 1}. {traceLine(def, e)}
            </button>
            {open === i &&
              (e.data_kept === false ? (
                <p className="muted">Data kept only when the flow's run history setting is "Always".</p>
              ) : (
                <pre className="json">{JSON.stringify(e.data ?? null, null, 2)}</pre>
              ))}
          </li>
        );
      })}
    </ol>
  );
}
