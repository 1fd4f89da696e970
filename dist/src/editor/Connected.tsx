// What connects this flow to the others: the flows that call it as a
// subflow, and a search of the nodes of every saved flow.

import { useEffect, useId, useState } from "react";
import { query, request } from "../api";
import { href } from "../router";
import { ErrorText, useLoad } from "../ui";

interface FlowRef {
  id: string;
  mode: string;
  name: string;
}

interface NodeHit {
  flow_id: string;
  flow_mode: string;
  flow_name: string;
  node_id: string;
  node_type: string;
  node_name: string;
}

// The search asks the server only from this many characters on.
export const MIN_SEARCH = 3;

export function Upstreams({ flowId }: { flowId: string }) {
  const list = useLoad<FlowRef[]>(`/api/admin/flow/upstreams/${encodeURIComponent(flowId)}`);
  return (
    <section aria-label="Called by">
      <h3>Called by</h3>
      <ErrorText text={list.error} />
      {list.data && list.data.length === 0 && <p className="muted">No flow calls this one as a subflow.</p>}
      <ul>
        {(list.data ?? []).map((f) => (
          <li key={f.id}>
            <a href={href("flows", f.id, "view")}>{f.name}</a> <span className="muted">({f.mode})</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function NodeSearch() {
  const [text, setText] = useState("");
  const [hits, setHits] = useState<NodeHit[] | null>(null);
  const [error, setError] = useState("");
  const id = useId();
  useEffect(() => {
    if (text.length < MIN_SEARCH) {
      setHits(null);
      setError("");
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      request<NodeHit[]>("GET", `/api/admin/flow/search/nodes${query({ q: text })}`).then((a) => {
        if (!live) return;
        setHits(a.ok ? (a.data ?? []) : null);
        setError(a.error);
      });
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [text]);
  return (
    <section aria-label="Node search">
      <h3>Find nodes in all flows</h3>
      <div className="field">
        <label htmlFor={id}>Search nodes</label>
        <input id={id} type="search" value={text} onChange={(e) => setText(e.target.value)} />
        <small className="muted">From {MIN_SEARCH} characters: a pattern matched against each node's settings.</small>
      </div>
      <ErrorText text={error} />
      {hits && hits.length === 0 && <p className="muted">No node matches.</p>}
      {hits && hits.length > 0 && (
        <ul className="search-hits">
          {hits.map((h) => (
            <li key={`${h.flow_id}/${h.node_id}`}>
              <a href={href("flows", h.flow_id, "view", h.node_id)}>
                {h.node_name} ({h.node_type})
              </a>{" "}
              <span className="muted">
                in {h.flow_name} ({h.flow_mode})
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
