// The flow editor: a toolbar (name, mode, revision, Validate, Save,
// Activate/Deactivate, Export, triggers, test run), the palette on the left,
// the flow in the middle (task levels, graph canvas or web steps), the
// selected item's properties on the right, and the test-run panel below.
// Edits go through the editor's `change` and enter the undo history; the
// keyboard's shortcuts run through one dispatch (shortcuts.ts).

import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { exportFlow } from "../flow_files";
import { href } from "../router";
import { LinkForm } from "../screens/Links";
import { WebhookForm } from "../screens/Webhooks";
import { ErrorText, Loading, notify, useAction } from "../ui";
import { useEditActions } from "./actions";
import { placeInView } from "./canvas_view";
import { byOrder, freshId, freshName, levelNodes, moveNode, moveNodes } from "./definition";
import type { Definition, FlowNode, TaskLevel } from "./definition";
import { HistoryButtons, LeaveGuard, PickedNodes, ShortcutSheet } from "./EditControls";
import { FlowForm } from "./FlowForm";
import { FlowTabs } from "./FlowTabs";
import GraphCanvas from "./GraphCanvas";
import { formIssues } from "./issues";
import type { Issue } from "./issues";
import { ConnectionProps, LevelProps, NodeProps } from "./NodeProps";
import { defaultConfig, useCatalogue } from "./nodespec";
import type { Catalogue } from "./nodespec";
import { Palette } from "./Palette";
import { useNodePicks } from "./picks";
import { PublishButton, revisionText } from "./Revision";
import { SaveAsCopy } from "./SaveAsCopy";
import { useScriptIssues } from "./script_check";
import type { Selection } from "./selection";
import { useShortcuts } from "./shortcuts";
import type { Shortcut } from "./shortcuts";
import { TaskLevels } from "./TaskLevels";
import { takeTestOpening } from "./test_input";
import { useFlowEditor } from "./useFlowEditor";
import WebSteps, { WebItemProps } from "./WebSteps";
import type { FlowEditor } from "./useFlowEditor";
import "./editor.css";
import "../../../dist_ui/src/styles.css";

const TestRun = lazy(() => import("./TestRun"));

// Read by the route as soon as a flow is opened.
export { loadCatalogue } from "./nodespec";

// A new node of `type` with its defaults, a fresh id and name.
export function newNode(def: Definition, catalogue: Catalogue, type: string): FlowNode {
  const spec = catalogue[type];
  return {
    id: freshId(type.replace(/[^a-zA-Z0-9]/g, "-"), def.nodes.map((n) => n.id)),
    type,
    version: spec?.version ?? "0",
    name: freshName(spec?.name ?? type, def.nodes.map((n) => n.name)),
    config: defaultConfig(spec),
  };
}

function addToLevel(def: Definition, node: FlowNode, levelId: string, index: number): Definition {
  // The first node of a flow takes the flow's input; later ones the output
  // of the node before them.
  const previous = [...def.nodes].sort((a, b) => (a.stack_level_pos ?? 0) - (b.stack_level_pos ?? 0)).at(-1);
  const placed = { ...node, stack_level_id: levelId, stack_level_pos: 9999, input_flow: !previous, input_node_id: previous?.id ?? "" };
  return moveNode({ ...def, nodes: [...def.nodes, placed] }, placed.id, levelId, index);
}

function Issues({ issues, onPick }: { issues: Issue[]; onPick: (i: Issue) => void }) {
  return (
    <section className="issues" aria-label="Validation issues">
      <h2>Issues</h2>
      <ul>
        {issues.map((i, k) => (
          <li key={k}>
            {i.target ? (
              <button type="button" className="link" onClick={() => onPick(i)}>
                {i.text}
              </button>
            ) : (
              <span>{i.text}</span>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

function Toolbar({
  ed,
  localIssues,
  onTest,
  onTrigger,
  children,
}: {
  ed: FlowEditor;
  localIssues: number;
  onTest: () => void;
  onTrigger: () => void;
  children?: ReactNode;
}) {
  const { record, def, dirty, busy } = ed;
  const exporting = useAction();
  if (!record || !def) return null;
  const revision = revisionText(record);
  return (
    <div className="editor-toolbar" role="toolbar" aria-label="Flow">
      <a href={href("flows")} className="muted">
        Flows
      </a>
      <h1>{def.name || "Unnamed flow"}</h1>
      <span className="badge">{def.mode}</span>
      <span className="muted">{revision}</span>
      {/* Always there, so that a status appearing moves nothing. */}
      <span className={`toolbar-status${busy ? " muted" : " unsaved"}`} role="status">
        {busy || (dirty ? "Unsaved changes" : "")}
      </span>
      <span className="toolbar-actions">
        {children}
        <button type="button" onClick={() => ed.select({ kind: "flow" })}>
          Flow settings
        </button>
        <button type="button" disabled={!!busy} onClick={() => ed.validate().then((ok) => ok && localIssues === 0 && notify("No issues found"))}>
          Validate
        </button>
        <button type="button" className="primary" disabled={!!busy} onClick={() => ed.save().then((ok) => ok && notify("Flow saved"))} title="Ctrl+S">
          Save
        </button>
        <button
          type="button"
          disabled={!!busy || dirty}
          title={dirty ? "Save first" : undefined}
          onClick={() => ed.toggleActive().then((ok) => ok && notify(record.active ? "Flow deactivated" : "Flow activated"))}
        >
          {record.active ? "Deactivate" : "Activate"}
        </button>
        <PublishButton record={record} disabled={!!busy || dirty} onPublish={ed.publish} />
        <SaveAsCopy record={record} def={def} />
        <button type="button" disabled={exporting.busy} onClick={() => exporting.run(() => exportFlow(record.id))}>
          Export
        </button>
        <button type="button" onClick={onTrigger}>
          {def.mode === "web" ? "Link…" : "Webhook…"}
        </button>
        <button type="button" onClick={onTest} title="Ctrl+Enter">
          Test run
        </button>
      </span>
      <ErrorText text={ed.actionError || exporting.error} />
    </div>
  );
}

// The item an issue names, and whether an item is marked.
function issueTargets(issues: Issue[]): Set<string> {
  return new Set(issues.flatMap((i) => (i.target ? [i.target.id] : [])));
}

export default function Editor({ id, nodeId }: { id: string; nodeId?: string }) {
  const ed = useFlowEditor(id, nodeId);
  const { catalogue, error: catalogueError } = useCatalogue();
  // A recorded run opened as a test run opens the panel with its input.
  const [testing, setTesting] = useState(() => takeTestOpening(id));
  const [trigger, setTrigger] = useState(false);
  const [sheet, setSheet] = useState(false);
  const { def, record, selection, change, dirty } = ed;
  const picks = useNodePicks(def, selection, ed.select);
  const select = picks.select;
  const actions = useEditActions(ed, picks);
  const [runRequest, setRunRequest] = useState(0);
  const [failedNode, setFailedNode] = useState<string | null>(null);
  useEffect(() => {
    if (testing) return;
    setRunRequest(0);
    setFailedNode(null);
  }, [testing]);

  const scriptIssues = useScriptIssues(def, catalogue);
  const localIssues = useMemo(() => (def ? [...formIssues(def, catalogue), ...scriptIssues] : []), [def, catalogue, scriptIssues]);
  const issues = useMemo(() => [...(ed.serverIssues ?? []), ...localIssues], [ed.serverIssues, localIssues]);
  const marked = useMemo(() => {
    const m = issueTargets(issues);
    if (failedNode) m.add(failedNode);
    return m;
  }, [issues, failedNode]);
  const issuesOf = (kind: string, itemId: string) => issues.filter((i) => i.target?.kind === kind && i.target.id === itemId);

  const addNode = useCallback(
    (type: string, levelId?: string, index?: number, pos?: { x: number; y: number }) => {
      if (!catalogue) return;
      change((d) => {
        const node = newNode(d, catalogue, type);
        let next: Definition;
        if (d.mode === "task") {
          const levels = [...(d.task_levels ?? [])].sort(byOrder);
          const level =
            levelId ??
            (selection.kind === "level" ? selection.id : undefined) ??
            (selection.kind === "node" ? d.nodes.find((n) => n.id === selection.id)?.stack_level_id : undefined) ??
            levels.at(-1)?.id;
          if (!level) return d;
          next = addToLevel(d, node, level, index ?? levelNodes(d, level).length);
        } else {
          const at = pos ?? placeInView(d.nodes.flatMap((n) => (n.pos ? [n.pos] : [])));
          next = { ...d, nodes: [...d.nodes, { ...node, pos: at }] };
        }
        select({ kind: "node", id: node.id });
        return next;
      }, "Add node");
    },
    [catalogue, change, select, selection],
  );
  const removeSelected = actions.remove.run;
  // The palette's choice adds a node through the latest addNode, by a
  // function that stays the same, so the palette does not draw again on
  // every edit or change of selection.
  const latestAddNode = useRef(addNode);
  latestAddNode.current = addNode;
  const addFromPalette = useCallback((type: string) => latestAddNode.current(type), []);

  // The keyboard's shortcuts, in the order of the shortcut sheet. Text
  // fields keep their own keys but for Ctrl+S and Ctrl+Enter.
  const a = actions;
  const shortcuts: Shortcut[] = [
    ...[a.undo, a.redo, a.copy, a.cut, a.paste, a.duplicate, a.selectAll, a.remove].map((x) => ({
      keys: x.keys,
      label: x.name,
      // The clipboard's keys act on the browser's copy, cut and paste events.
      run: x === a.copy || x === a.cut || x === a.paste ? undefined : x.run,
    })),
    { keys: ["Mod+S"], label: "Save", inFields: true, run: () => void ed.save().then((ok) => ok && notify("Flow saved")) },
    {
      keys: ["Mod+Enter"],
      label: "Run a test",
      inFields: true,
      run: () => {
        setTesting(true);
        setRunRequest(Date.now());
      },
    },
    { keys: ["Escape"], label: "Close the test panel", run: () => setTesting(false) },
    { keys: ["?"], label: "This list of shortcuts", run: () => setSheet(true) },
  ];
  useShortcuts(shortcuts);

  if (ed.loadError) return <ErrorText text={ed.loadError} />;
  if (!def || !record) return <Loading />;

  const node = selection.kind === "node" ? def.nodes.find((n) => n.id === selection.id) : undefined;
  const level = selection.kind === "level" ? def.task_levels?.find((l) => l.id === selection.id) : undefined;
  const setLevel = (l: TaskLevel) => change((d) => ({ ...d, task_levels: (d.task_levels ?? []).map((x) => (x.id === l.id ? l : x)) }));

  let center;
  if (!catalogue) center = catalogueError ? <ErrorText text={catalogueError} /> : <Loading />;
  else if (def.mode === "task") {
    center = (
      <TaskLevels
        def={def}
        catalogue={catalogue}
        selection={selection}
        marked={marked}
        onSelect={select}
        picked={picks.ids}
        onMove={(n, l, i) =>
          // A picked node takes the other picked ones with it.
          picks.ids.has(n) && picks.ids.size > 1
            ? change((d) => moveNodes(d, picks.ids, l, i), `Move ${picks.ids.size} nodes`)
            : change((d) => moveNode(d, n, l, i), "Move node")
        }
        onAddNode={(t, l, i) => addNode(t, l, i)}
        onAddLevel={() =>
          change((d) => {
            const levels = d.task_levels ?? [];
            const lid = freshId("level", levels.map((l) => l.id));
            const order = Math.max(0, ...levels.map((l) => l.order)) + 1;
            select({ kind: "level", id: lid });
            return { ...d, task_levels: [...levels, { id: lid, order, name: `Level ${order}` }] };
          }, "Add level")
        }
        onMoveLevel={(lid, by) =>
          change((d) => {
            const levels = [...(d.task_levels ?? [])].sort(byOrder);
            const i = levels.findIndex((l) => l.id === lid);
            const j = i + by;
            if (i < 0 || j < 0 || j >= levels.length) return d;
            [levels[i], levels[j]] = [levels[j], levels[i]];
            return { ...d, task_levels: levels.map((l, k) => ({ ...l, order: k + 1 })) };
          }, "Move level")
        }
      />
    );
  } else if (def.mode === "graph") {
    center = (
      <GraphCanvas
        def={def}
        catalogue={catalogue}
        selection={selection}
        marked={marked}
        picked={picks.ids}
        onSelect={select}
        onPick={picks.pick}
        onChange={change}
        onAddNode={(t, pos) => addNode(t, undefined, undefined, pos)}
      />
    );
  } else if (def.mode === "web") {
    center = <WebSteps def={def} catalogue={catalogue} selection={selection} marked={marked} picked={picks.ids} onSelect={select} onChange={change} />;
  } else {
    center = <p className="muted">Choose the flow's mode in its settings.</p>;
  }

  let props;
  if (picks.ids.size > 1) {
    props = <PickedNodes count={picks.ids.size} actions={actions} />;
  } else if (node) {
    props = (
      <NodeProps
        def={def}
        node={node}
        spec={catalogue?.[node.type]}
        issues={issuesOf("node", node.id)}
        onChange={(n) => change((d) => ({ ...d, nodes: d.nodes.map((x) => (x.id === n.id ? n : x)) }))}
        onChangeFlow={change}
        onMove={(l, i) => change((d) => moveNode(d, node.id, l, i), "Move node")}
        onRemove={removeSelected}
      />
    );
  } else if (level) {
    props = (
      <LevelProps
        level={level}
        nodeCount={levelNodes(def, level.id).length}
        issues={issuesOf("level", level.id)}
        onChange={setLevel}
        onRemove={() => {
          change((d) => ({ ...d, task_levels: (d.task_levels ?? []).filter((l) => l.id !== level.id) }), "Delete level");
          select({ kind: "flow" });
        }}
      />
    );
  } else if (selection.kind === "connection") {
    props = <ConnectionProps def={def} id={selection.id} onRemove={removeSelected} />;
  } else if (selection.kind === "flow") {
    props = <FlowForm flowId={record.id} def={def} onChange={change} />;
  } else {
    props = <WebItemProps def={def} selection={selection} issues={issues} onSelect={select} onChange={change} />;
  }

  return (
    <div className={`editor${testing ? " testing" : ""}`}>
      <Toolbar ed={{ ...ed, select }} localIssues={localIssues.length} onTest={() => setTesting((t) => !t)} onTrigger={() => setTrigger(true)}>
        <HistoryButtons actions={actions} onShortcuts={() => setSheet(true)} />
      </Toolbar>
      <FlowTabs flowId={record.id} current="flow" />
      <LeaveGuard dirty={dirty} save={ed.save} />
      {sheet && <ShortcutSheet shortcuts={shortcuts} onClose={() => setSheet(false)} />}
      <div className="editor-columns">
        {catalogue ? <Palette catalogue={catalogue} mode={def.mode} onAdd={addFromPalette} /> : <aside className="palette" />}
        <section
          className="editor-flow"
          aria-label="Flow"
          onClickCapture={(e) => {
            // Shift-click adds a node to the picked ones, or takes it out.
            const card = e.shiftKey ? (e.target as Element).closest("[data-node-id]") : null;
            if (!card) return;
            e.preventDefault();
            e.stopPropagation();
            picks.toggle(card.getAttribute("data-node-id")!);
          }}
        >
          {issues.length > 0 && <Issues issues={issues} onPick={(i) => i.target && select(i.target as Selection)} />}
          {center}
        </section>
        <aside className="editor-props" aria-label="Properties">
          {props}
        </aside>
      </div>
      {testing && (
        <Suspense fallback={<Loading />}>
          <TestRun flowId={record.id} def={def} runRequest={runRequest} onSelect={select} onFailure={setFailedNode} onClose={() => setTesting(false)} />
        </Suspense>
      )}
      {trigger &&
        (def.mode === "web" ? (
          <LinkForm record={{ key: "", flow_id: record.id }} onClose={(saved) => (setTrigger(false), saved && notify("Link created"))} />
        ) : (
          <WebhookForm
            record={{ key: "", flow_id: record.id, output: "flow", auth_token: null }}
            onClose={(saved) => (setTrigger(false), saved && notify("Webhook created"))}
          />
        ))}
    </div>
  );
}
