// A graph flow on the canvas of @xyflow/react: each node with the ports of
// its type (inputs on the left, outputs on the right), connections drawn
// from an output port to an input port, the head node marked, pan by drag
// and zoom by wheel or the labelled controls (zoom, fit, lock), a minimap.
// It opens fitted to the flow and tells where new nodes go (canvas_view). The definition stays the source of truth: positions are
// written back when a drag ends, connections when they are drawn.

import { createContext, memo, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { Background, Handle, Panel, Position, ReactFlow, ReactFlowProvider, useEdgesState, useNodesState, useReactFlow, useViewportStore } from "@xyflow/react";
import type { CoordinateExtent, Connection as FlowConnection, Edge, Node, NodeHandle, NodeProps, ViewportStore } from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { CanvasMinimap } from "./CanvasMinimap";
import { setViewCentre } from "./canvas_view";
import { useGivenSizes } from "./given_sizes";
import { freshId, headNodes } from "./definition";
import type { Connection, Definition, FlowNode } from "./definition";
import { ports } from "./nodespec";
import type { Attachment, Catalogue, NodeSpec } from "./nodespec";
import { PALETTE_MIME } from "./Palette";
import type { FlowViewProps } from "./selection";

interface CardData extends Record<string, unknown> {
  node: FlowNode;
  spec: NodeSpec | undefined;
  head: boolean;
  issue: boolean;
}

type CardNode = Node<CardData, "card">;

// A card's size and its ports' places are fixed by its type, so the canvas
// draws a card and its connections at once instead of measuring every new
// card first and drawing again (a paste of many nodes). The card's styles
// keep to these numbers: a fixed border box, one line per text, ports of
// PORT px centred on the card's edges from PORT_TOP down, PORT_STEP apart.
const CARD_WIDTH = 170;
const PORT = 6;
const PORT_TOP = 44;
const PORT_STEP = 18;

// One port of a card: its handle's place for the canvas, and what its
// element shows (the port's key, written by the card's styles).
interface Port {
  key: string;
  type: "target" | "source";
  position: Position;
  style: { top: number };
  title: string;
  direction: "input" | "output";
}

interface CardShape {
  measured: { width: number; height: number };
  handles: NodeHandle[];
  ports: Port[];
}

function portsOf(list: Attachment[], type: "target" | "source"): Port[] {
  const position = type === "target" ? Position.Left : Position.Right;
  const direction = type === "target" ? "input" : "output";
  return list.map((p, i) => ({ key: p.key, type, position, style: { top: PORT_TOP + i * PORT_STEP }, title: `${p.name} (${p.key})`, direction }));
}

function handleOf(p: Port): NodeHandle {
  const x = (p.type === "target" ? 0 : CARD_WIDTH) - PORT / 2;
  return { id: p.key, type: p.type, position: p.position, x, y: p.style.top - PORT / 2, width: PORT, height: PORT };
}

const shapes = new WeakMap<NodeSpec, CardShape>();
const UNKNOWN_TYPE: CardShape = { measured: { width: CARD_WIDTH, height: PORT_TOP + PORT_STEP }, handles: [], ports: [] };

// The shape of a card of the type `spec` (one per type, so every card of a
// type shares the same objects).
function cardShape(spec: NodeSpec | undefined): CardShape {
  if (!spec) return UNKNOWN_TYPE;
  let shape = shapes.get(spec);
  if (!shape) {
    const ins = ports(spec, "in");
    const outs = ports(spec, "out");
    const rows = Math.max(ins.length, outs.length, 1);
    const list = [...portsOf(ins, "target"), ...portsOf(outs, "source")];
    shape = { measured: { width: CARD_WIDTH, height: PORT_TOP + rows * PORT_STEP }, handles: list.map(handleOf), ports: list };
    shapes.set(spec, shape);
  }
  return shape;
}

// Below this zoom a card's 13-px name is under 3.5 px on screen, too small
// to read, so cards draw a brief form: their box and ports, no text. A large
// flow fitted to the view (a zoom of about 0.15 for 200 nodes) then costs
// far fewer elements, and a paste of many nodes draws far less.
const DETAIL_ZOOM = 3.5 / 13;

// Whether cards show their text at the view's zoom: the canvas reads this
// boolean once for all its cards and hands it down, so cards draw again only
// when the zoom crosses DETAIL_ZOOM, not on every frame of a zoom, and a new
// card costs no subscription to the view of its own.
const showsDetail = (s: ViewportStore) => s.transform[2] >= DETAIL_ZOOM;
const DetailShown = createContext(true);

const NodeCard = memo(function NodeCard({ data, selected }: NodeProps<CardNode>) {
  const { measured, ports: list } = cardShape(data.spec);
  const detail = useContext(DetailShown);
  // Few elements a card, for a paste of many: the name is the title line
  // itself, and a port's key is drawn by the styles from its handle's id.
  return (
    <div
      className={`graph-node${detail ? "" : " brief"}${selected ? " selected" : ""}${data.issue ? " has-issue" : ""}`}
      data-node-id={data.node.id}
      style={measured}
      title={data.node.name}
    >
      {detail ? (
        <>
          <div className="graph-node-title node-name">
            {data.head && <span className="badge head">Head</span>}
            {data.node.name}
          </div>
          <div className="node-type">{data.spec?.name ?? data.node.type}</div>
          {list.map((p) => (
            // A port is a dot drawn with its key beside it: an image to
            // assistive technology, named for its node and key.
            <Handle
              key={p.key}
              id={p.key}
              type={p.type}
              position={p.position}
              style={p.style}
              title={p.title}
              role="img"
              aria-label={`${data.node.name} ${p.direction} ${p.key}`}
            />
          ))}
        </>
      ) : (
        list.map((p) => (
          // In the brief form a port is the dot alone, a plain element
          // instead of the canvas's handle: at this zoom it is about a pixel
          // wide, too small to start a connection from, and a handle costs a
          // component of several hooks and a positioned element (a layer of
          // its own to the browser) per port of a large flow seen whole. The
          // styles set it in the card's flow at the handle's place, and its
          // class and id let the canvas measure it as that port.
          <div key={p.key} className={`port ${p.type}`} data-handleid={p.key} data-handlepos={p.position} role="img" aria-label={`${data.node.name} ${p.direction} ${p.key}`} />
        ))
      )}
    </div>
  );
});

const NODE_TYPES = { card: NodeCard };

// The canvas's nodes for `nodes`: a node whose card would show the same as
// in `prev` stays the same object (what the canvas added to it kept), so the
// canvas redraws only what changed, and no object is made for it.
function cardsOf(prev: CardNode[], nodes: FlowNode[], catalogue: Catalogue, heads: Set<string>, marked: Set<string>, picked: Set<string>): CardNode[] {
  const old = new Map(prev.map((c) => [c.id, c]));
  return nodes.map((n) => {
    const o = old.get(n.id);
    const spec = catalogue[n.type];
    const [head, issue, selected] = [heads.has(n.id), marked.has(n.id), picked.has(n.id)];
    const [x, y] = [n.pos?.x ?? 0, n.pos?.y ?? 0];
    if (o) {
      const d = o.data;
      const same = d.node === n && d.spec === spec && d.head === head && d.issue === issue && !!o.selected === selected;
      if (same && o.position.x === x && o.position.y === y) return o;
    }
    // The card's name for assistive technology in either form.
    return { ...o, id: n.id, type: "card", position: { x, y }, selected, ariaLabel: n.name, ...cardShape(spec), data: { node: n, spec, head, issue } };
  });
}

// The canvas's edges for `connections`, kept the same objects as in `prev`
// where they show the same.
function edgesOf(prev: Edge[], connections: Connection[], selectedId: string | undefined): Edge[] {
  const old = new Map(prev.map((e) => [e.id, e]));
  return connections.map((c) => {
    const o = old.get(c.id);
    const selected = c.id === selectedId;
    if (o && o.source === c.src_id && o.sourceHandle === c.src_key && o.target === c.dst_id && o.targetHandle === c.dst_key && !!o.selected === selected) return o;
    return {
      id: c.id,
      source: c.src_id,
      sourceHandle: c.src_key,
      target: c.dst_id,
      targetHandle: c.dst_key,
      selected,
      ariaLabel: `Connection ${c.src_id}.${c.src_key} to ${c.dst_id}.${c.dst_key}`,
    };
  });
}

const PRO_OPTIONS = { hideAttribution: true };
const NO_CONNECTIONS: Connection[] = [];

// Fitting never zooms in past the natural size: a small flow stays readable.
const FIT = { padding: 0.2, maxZoom: 1 };

// How far past its nodes the view may go, in flow units: about one view of
// the canvas at natural size, so a flow can be pushed off to one side but not
// lost. A pan or a minimap drag (which moves the view many times the
// pointer's way) stops there; without it a drag on the minimap could take
// the view thousands of units away, a paste would land there, and no fit
// could show the pasted nodes beside the rest.
const REACH = 800;
const NOWHERE: CoordinateExtent = [
  [-Infinity, -Infinity],
  [Infinity, Infinity],
];

// The area the view stays within: the nodes' bounds and REACH around them.
function reachOf(nodes: FlowNode[]): CoordinateExtent {
  if (nodes.length === 0) return NOWHERE;
  let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const n of nodes) {
    const { x, y } = n.pos ?? { x: 0, y: 0 };
    x0 = Math.min(x0, x);
    y0 = Math.min(y0, y);
    // The card of a type with one row of ports: near enough for a bound.
    x1 = Math.max(x1, x + CARD_WIDTH);
    y1 = Math.max(y1, y + UNKNOWN_TYPE.measured.height);
  }
  return [
    [x0 - REACH, y0 - REACH],
    [x1 + REACH, y1 + REACH],
  ];
}

// The same extent object while the bounds stay the same, so that edits which
// move no node leave the canvas's pan limits alone.
function useReach(nodes: FlowNode[]): CoordinateExtent {
  const last = useRef<CoordinateExtent>(NOWHERE);
  return useMemo(() => {
    const next = reachOf(nodes);
    const same = next.every((p, i) => p[0] === last.current[i][0] && p[1] === last.current[i][1]);
    if (!same) last.current = next;
    return last.current;
  }, [nodes]);
}

const ICONS = {
  in: "M7 2h2v5h5v2H9v5H7V9H2V7h5z",
  out: "M2 7h12v2H2z",
  fit: "M1 1h5v2H3v3H1zm9 0h5v5h-2V3h-3zM1 10h2v3h3v2H1zm12 0h2v5h-5v-2h3z",
  locked: "M4 7V5a4 4 0 0 1 8 0v2h1v8H3V7zm2 0h4V5a2 2 0 0 0-4 0z",
  open: "M4 7V5a4 4 0 0 1 8 0h-2a2 2 0 0 0-4 0v2h7v8H3V7z",
};

function Icon({ d }: { d: string }) {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" focusable="false">
      <path d={d} fill="currentColor" />
    </svg>
  );
}

// Zoom in and out, fit the flow, and lock it against moves and new
// connections: buttons with an icon and a label.
function CanvasControls({ locked, onLock }: { locked: boolean; onLock?: () => void }) {
  const flow = useReactFlow();
  return (
    <Panel position="top-left" className="canvas-controls" role="toolbar" aria-label="Canvas">
      <button type="button" className="small" onClick={() => void flow.zoomIn()}>
        <Icon d={ICONS.in} /> Zoom in
      </button>
      <button type="button" className="small" onClick={() => void flow.zoomOut()}>
        <Icon d={ICONS.out} /> Zoom out
      </button>
      <button type="button" className="small" onClick={() => void flow.fitView(FIT)}>
        <Icon d={ICONS.fit} /> Fit view
      </button>
      {onLock && (
        <button type="button" className="small" aria-pressed={locked} onClick={onLock}>
          <Icon d={locked ? ICONS.locked : ICONS.open} /> {locked ? "Unlock" : "Lock"}
        </button>
      )}
    </Panel>
  );
}

interface Props extends FlowViewProps {
  // An edit of the definition, named for the undo history.
  onChange: (d: Definition | ((d: Definition) => Definition), name: string) => void;
  // Picks the nodes of a box drawn with Shift held.
  onPick?: (ids: string[]) => void;
  onAddNode?: (type: string, pos: { x: number; y: number }) => void;
  // Shown only (a recorded run's revision): nothing moves or connects.
  readOnly?: boolean;
}

function Canvas({ def, catalogue, selection, marked, picked, onSelect, onPick, onChange, onAddNode, readOnly = false }: Props) {
  const heads = useMemo(() => new Set(headNodes(def)), [def]);
  const flow = useReactFlow();
  useGivenSizes();
  const [locked, setLocked] = useState(false);
  const pane = useRef<HTMLDivElement>(null);
  useEffect(() => {
    setViewCentre(() => {
      const r = pane.current?.getBoundingClientRect();
      if (!r) return { x: 0, y: 0 };
      return flow.screenToFlowPosition({ x: r.left + r.width / 2, y: r.top + r.height / 2 });
    });
    return () => setViewCentre(null);
  }, [flow]);
  const selectedConnection = selection.kind === "connection" ? selection.id : undefined;
  const connections = def.connections ?? NO_CONNECTIONS;
  // The first nodes and edges are made once, not again on every drawing.
  const [first] = useState(() => ({ cards: cardsOf([], def.nodes, catalogue, heads, marked, picked), edges: edgesOf([], connections, selectedConnection) }));
  const [nodes, setNodes, onNodesChange] = useNodesState<CardNode>(first.cards);
  const [edges, setEdges, onEdgesChange] = useEdgesState<Edge>(first.edges);
  // The canvas follows the definition, in the same drawing: the nodes and
  // edges are brought up to date while this component draws, so the canvas
  // draws once per edit, and only what changed (a paste into a large graph).
  const cardInputs = [def.nodes, catalogue, heads, marked, picked] as const;
  const edgeInputs = [connections, selectedConnection] as const;
  const [built, setBuilt] = useState({ cardInputs, edgeInputs });
  const changed = (a: readonly unknown[], b: readonly unknown[]) => a.some((x, i) => x !== b[i]);
  if (changed(built.cardInputs, cardInputs) || changed(built.edgeInputs, edgeInputs)) {
    setBuilt({ cardInputs, edgeInputs });
    if (changed(built.cardInputs, cardInputs)) setNodes((prev) => cardsOf(prev, def.nodes, catalogue, heads, marked, picked));
    if (changed(built.edgeInputs, edgeInputs)) setEdges((prev) => edgesOf(prev, connections, selectedConnection));
  }

  const connect = useCallback(
    (c: FlowConnection) => {
      if (!c.source || !c.target || !c.sourceHandle || !c.targetHandle) return;
      onChange((d) => {
        const list = d.connections ?? [];
        const dup = list.some((x) => x.src_id === c.source && x.src_key === c.sourceHandle && x.dst_id === c.target && x.dst_key === c.targetHandle);
        if (dup) return d;
        const id = freshId("c", list.map((x) => x.id));
        return { ...d, connections: [...list, { id, src_id: c.source, src_key: c.sourceHandle!, dst_id: c.target, dst_key: c.targetHandle! }] };
      }, "Connect");
    },
    [onChange],
  );

  // The handlers stay the same functions from one drawing to the next: the
  // canvas redraws every node and edge when one of them changes.
  const nodeClick = useCallback((_: unknown, n: CardNode) => onSelect({ kind: "node", id: n.id }), [onSelect]);
  const edgeClick = useCallback((_: unknown, e: Edge) => onSelect({ kind: "connection", id: e.id }), [onSelect]);
  const paneClick = useCallback(() => onSelect({ kind: "flow" }), [onSelect]);
  const dragStop = useCallback(
    (_: unknown, __: unknown, dragged: CardNode[]) => {
      const moved = new Map(dragged.map((n) => [n.id, n.position]));
      onChange(
        (d) => ({
          ...d,
          nodes: d.nodes.map((n) => {
            const p = moved.get(n.id);
            return p ? { ...n, pos: { x: Math.round(p.x), y: Math.round(p.y) } } : n;
          }),
        }),
        dragged.length === 1 ? "Move node" : `Move ${dragged.length} nodes`,
      );
    },
    [onChange],
  );
  const reach = useReach(def.nodes);
  const detail = useViewportStore(showsDetail);
  const selectionEnd = useCallback(() => onPick?.(flow.getNodes().filter((n) => n.selected).map((n) => n.id)), [flow, onPick]);

  return (
    <div
      className="graph-canvas"
      ref={pane}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        const type = e.dataTransfer.getData(PALETTE_MIME);
        if (!type || !onAddNode) return;
        e.preventDefault();
        const p = flow.screenToFlowPosition({ x: e.clientX, y: e.clientY });
        onAddNode(type, { x: Math.round(p.x), y: Math.round(p.y) });
      }}
    >
      <DetailShown.Provider value={detail}>
        <ReactFlow<CardNode, Edge>
          nodes={nodes}
          edges={edges}
          nodeTypes={NODE_TYPES}
          onNodesChange={onNodesChange}
          onEdgesChange={onEdgesChange}
          onConnect={connect}
          onNodeClick={nodeClick}
          onEdgeClick={edgeClick}
          onPaneClick={paneClick}
          onNodeDragStop={dragStop}
          onSelectionEnd={selectionEnd}
          deleteKeyCode={null}
          multiSelectionKeyCode={null}
          nodesDraggable={!locked && !readOnly}
          nodesConnectable={!locked && !readOnly}
          // A connection drawn near the edge leaves the view where it is: the
          // flow is fitted, and panning under the pointer misplaces the drop.
          autoPanOnConnect={false}
          fitView
          fitViewOptions={FIT}
          minZoom={0.1}
          translateExtent={reach}
          proOptions={PRO_OPTIONS}
        >
          <Background />
          <CanvasControls locked={locked} onLock={readOnly ? undefined : () => setLocked((l) => !l)} />
          <CanvasMinimap nodes={nodes} />
        </ReactFlow>
      </DetailShown.Provider>
    </div>
  );
}

export default function GraphCanvas(props: Props) {
  const heads = headNodes(props.def);
  return (
    <div className="graph">
      <p className="muted graph-head" role="status">
        {heads.length === 1
          ? `Head node: ${props.def.nodes.find((n) => n.id === heads[0])?.name ?? heads[0]}`
          : `A graph needs exactly one node without incoming connections (${heads.length} now)`}
      </p>
      <ReactFlowProvider>
        <Canvas {...props} />
      </ReactFlowProvider>
    </div>
  );
}
