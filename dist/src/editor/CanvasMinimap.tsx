// The graph canvas's minimap: every card a rectangle of one path, the part
// of the flow out of view shaded, a drag or the wheel on it moving the view
// (the canvas library's own minimap handling). One path instead of an element
// and a component per node keeps a paste of many nodes from drawing them a
// second time here, and the path is made again only when the nodes change,
// not on every frame of a pan.

import { useEffect, useId, useMemo, useRef } from "react";
import { Panel, useOptionsStore, useReactFlowStoreApi, useViewportStore } from "@xyflow/react";
import type { Rect } from "@xyflow/react";
import { XYMinimap } from "@xyflow/system";

// The minimap's size on screen, and the margin around what it shows in
// screen pixels.
const WIDTH = 200;
const HEIGHT = 150;
const MARGIN = 5;

// What the minimap needs of a card: where it is and its size.
export interface MinimapNode {
  position: { x: number; y: number };
  measured?: { width?: number; height?: number };
}

// The path of the cards' rectangles and the box around them (null: no cards).
export function cardsPath(nodes: readonly MinimapNode[]): { d: string; bounds: Rect | null } {
  let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity];
  const parts: string[] = [];
  for (const n of nodes) {
    const w = n.measured?.width ?? 0;
    const h = n.measured?.height ?? 0;
    if (w === 0 || h === 0) continue;
    const { x, y } = n.position;
    parts.push(`M${x},${y}h${w}v${h}h${-w}z`);
    x0 = Math.min(x0, x);
    y0 = Math.min(y0, y);
    x1 = Math.max(x1, x + w);
    y1 = Math.max(y1, y + h);
  }
  return { d: parts.join(""), bounds: parts.length > 0 ? { x: x0, y: y0, width: x1 - x0, height: y1 - y0 } : null };
}

function union(a: Rect, b: Rect): Rect {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, width: Math.max(a.x + a.width, b.x + b.width) - x, height: Math.max(a.y + a.height, b.y + b.height) - y };
}

export function CanvasMinimap({ nodes }: { nodes: readonly MinimapNode[] }) {
  const transform = useViewportStore((s) => s.transform);
  const flowWidth = useViewportStore((s) => s.width);
  const flowHeight = useViewportStore((s) => s.height);
  const panZoom = useOptionsStore((s) => s.panZoom);
  const translateExtent = useOptionsStore((s) => s.translateExtent);
  const { viewportStore } = useReactFlowStoreApi();
  const titleId = useId();
  const cards = useMemo(() => cardsPath(nodes), [nodes]);

  // The view in flow units, and what the minimap shows: the cards and the view.
  const [tx, ty, zoom] = transform;
  const view = { x: -tx / zoom, y: -ty / zoom, width: flowWidth / zoom, height: flowHeight / zoom };
  const shown = cards.bounds ? union(cards.bounds, view) : view;
  // Flow units per minimap pixel.
  const scale = Math.max(shown.width / WIDTH, shown.height / HEIGHT);
  const margin = MARGIN * scale;
  const [w, h] = [WIDTH * scale + margin * 2, HEIGHT * scale + margin * 2];
  const [x, y] = [shown.x - (WIDTH * scale - shown.width) / 2 - margin, shown.y - (HEIGHT * scale - shown.height) / 2 - margin];

  const svg = useRef<SVGSVGElement>(null);
  const scaleRef = useRef(scale);
  scaleRef.current = scale;
  const minimap = useRef<ReturnType<typeof XYMinimap> | null>(null);
  useEffect(() => {
    if (!svg.current || !panZoom) return;
    const m = XYMinimap({ domNode: svg.current, panZoom, getTransform: () => viewportStore.getState().transform, getViewScale: () => scaleRef.current });
    minimap.current = m;
    return () => {
      m.destroy();
      minimap.current = null;
    };
  }, [panZoom, viewportStore]);
  useEffect(() => {
    minimap.current?.update({ translateExtent, width: flowWidth, height: flowHeight, pannable: true, zoomable: true });
  }, [panZoom, translateExtent, flowWidth, flowHeight]);

  // The shade: the whole minimap with the view cut out of it.
  const mask = `M${x - margin},${y - margin}h${w + margin * 2}v${h + margin * 2}h${-w - margin * 2}z M${view.x},${view.y}h${view.width}v${view.height}h${-view.width}z`;
  return (
    <Panel position="bottom-right" className="react-flow__minimap">
      <svg ref={svg} width={WIDTH} height={HEIGHT} viewBox={`${x} ${y} ${w} ${h}`} className="react-flow__minimap-svg" role="img" aria-labelledby={titleId}>
        <title id={titleId}>Minimap of the flow</title>
        <path className="react-flow__minimap-node" d={cards.d} shapeRendering="crispEdges" />
        <path className="react-flow__minimap-mask" d={mask} fillRule="evenodd" pointerEvents="none" />
      </svg>
    </Panel>
  );
}
