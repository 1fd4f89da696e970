// The saved flows, for the lists and the flow choices of links, webhooks and
// triggers.

import { useMemo } from "react";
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
