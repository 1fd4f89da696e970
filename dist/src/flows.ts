// The saved flows, for the lists and the flow choices of links, webhooks and
// triggers.

import { useMemo } from "react";
import { request } from "./api";
import type { Answer } from "./api";
import type { FlowMode, FlowRecord } from "./types";
import { useLoad } from "./ui";

export const FLOW_LIST = "/api/admin/flow";

// The flows of the given modes as select options, the empty choice first.
export function useFlowOptions(modes: FlowMode[]) {
  const flows = useLoad<FlowRecord[]>(FLOW_LIST);
  const key = modes.join(",");
  const options = useMemo(
    () => [
      { value: "", text: "Choose a flow…" },
      ...(flows.data ?? [])
        .filter((f) => key.split(",").includes(f.mode))
        .map((f) => ({ value: f.id, text: `${f.name} (${f.mode}${f.active ? ", active" : ""})` })),
    ],
    [flows.data, key],
  );
  return { options, error: flows.error };
}

// A flow read ahead: the route asks for it while the editor's code loads, and
// the editor takes the answer (once, and only while it is fresh) instead of
// asking again.
const AHEAD_MS = 5_000;
const ahead = new Map<string, { at: number; answer: Promise<Answer<FlowRecord>> }>();

function readNow(id: string): Promise<Answer<FlowRecord>> {
  return request<FlowRecord>("GET", `${FLOW_LIST}/${encodeURIComponent(id)}`);
}

export function readFlowAhead(id: string): void {
  ahead.set(id, { at: Date.now(), answer: readNow(id) });
}

export function readFlow(id: string): Promise<Answer<FlowRecord>> {
  const got = ahead.get(id);
  ahead.delete(id);
  return got && Date.now() - got.at < AHEAD_MS ? got.answer : readNow(id);
}
