// The graph canvas's measuring of cards, left out where the card already has
// the size it was given. Every card tells the canvas its size and ports up
// front (GraphCanvas's card shape), yet the canvas watches each new card with
// a ResizeObserver and, at its first report, measures the card and its ports
// again and draws the card and its connections a second time: twice the work
// for a paste of many nodes. Reports of a card whose element has the size it
// was given are dropped; any other card is measured as the canvas would.

import { useLayoutEffect } from "react";
import { useReactFlowStoreApi } from "@xyflow/react";
import type { InternalNodeUpdate } from "@xyflow/system";

export function useGivenSizes(): void {
  const { optionsStore, nodesStore } = useReactFlowStoreApi();
  useLayoutEffect(() => {
    const measure = optionsStore.getState().updateNodeInternals;
    optionsStore.setState({
      updateNodeInternals: (updates, params) => {
        const { nodeLookup } = nodesStore.getState();
        const left = new Map<string, InternalNodeUpdate>();
        for (const [id, u] of updates) {
          const n = nodeLookup.get(id);
          const given = !!n?.internals.handleBounds && n.measured.width === u.nodeElement.offsetWidth && n.measured.height === u.nodeElement.offsetHeight;
          if (!given) left.set(id, u);
        }
        if (left.size > 0) measure(left, params);
      },
    });
    return () => optionsStore.setState({ updateNodeInternals: measure });
  }, [optionsStore, nodesStore]);
}
