// The properties of one node: its name, in a task flow its level, position
// and input, and its configuration form made from the type's fields.

import { lazy, Suspense } from "react";
import { byOrder, headNodes, levelNodes } from "./definition";
import type { Definition, FlowNode, Json, TaskLevel } from "./definition";
import { FieldInput } from "./FieldInput";
import type { Issue } from "./issues";
import { orderedFields } from "./nodespec";
import type { NodeSpec } from "./nodespec";
import { CheckField, SelectField, TextField } from "../ui";

const CodeEditor = lazy(() => import("./CodeEditor"));

export function IssueList({ issues }: { issues: Issue[] }) {
  if (issues.length === 0) return null;
  return (
    <ul className="item-issues" role="alert">
      {issues.map((i, k) => (
        <li key={k}>{i.text}</li>
      ))}
    </ul>
  );
}

interface NodeProps {
  def: Definition;
  node: FlowNode;
  spec: NodeSpec | undefined;
  issues: Issue[];
  onChange: (n: FlowNode) => void;
  onChangeFlow: (d: Definition) => void;
  onMove: (levelId: string, index: number) => void;
  onRemove: () => void;
}

function TaskPlacement({ def, node, onChange, onMove }: Pick<NodeProps, "def" | "node" | "onChange" | "onMove">) {
  const levels = [...(def.task_levels ?? [])].sort(byOrder);
  const count = levelNodes(def, node.stack_level_id ?? "").length;
  const input = node.input_flow ? "__flow" : (node.input_node_id ?? "");
  return (
    <>
      <SelectField
        label="Level"
        value={node.stack_level_id ?? ""}
        onChange={(l) => onMove(l, levelNodes(def, l).length)}
        options={[{ value: "", text: "Choose a level…" }, ...levels.map((l) => ({ value: l.id, text: `${l.order}. ${l.name}` }))]}
      />
      <SelectField
        label="Position"
        value={String(node.stack_level_pos ?? 1)}
        onChange={(p) => onMove(node.stack_level_id ?? "", Number(p) - 1)}
        options={Array.from({ length: Math.max(count, 1) }, (_, i) => ({ value: String(i + 1), text: String(i + 1) }))}
      />
      <SelectField
        label="Input"
        value={input}
        onChange={(v) => onChange({ ...node, input_flow: v === "__flow", input_node_id: v === "__flow" ? "" : v })}
        options={[
          { value: "", text: "None" },
          { value: "__flow", text: "The flow's input" },
          ...def.nodes.filter((n) => n.id !== node.id).map((n) => ({ value: n.id, text: `Output of ${n.name}` })),
        ]}
      />
    </>
  );
}

export function NodeProps({ def, node, spec, issues, onChange, onChangeFlow, onMove, onRemove }: NodeProps) {
  return (
    <div className="node-props">
      <h2>{node.name}</h2>
      <p className="muted">
        {spec ? `${spec.name}: ${spec.description}` : `Unknown node type ${node.type}`}
      </p>
      <IssueList issues={issues} />
      <TextField label="Node name" value={node.name} onChange={(name) => onChange({ ...node, name })} />
      {def.mode === "task" && <TaskPlacement def={def} node={node} onChange={onChange} onMove={onMove} />}
      {def.mode === "graph" && <HeadChoice def={def} node={node} onChange={onChangeFlow} />}
      {orderedFields(spec?.fields).map((f) => (
        <FieldInput
          key={f.key}
          field={f}
          value={node.config[f.key]}
          onChange={(v: Json) => onChange({ ...node, config: { ...node.config, [f.key]: v } })}
        />
      ))}
      <button type="button" className="danger" onClick={onRemove}>
        Delete node
      </button>
    </div>
  );
}

export function LevelProps({
  level,
  nodeCount,
  issues,
  onChange,
  onRemove,
}: {
  level: TaskLevel;
  nodeCount: number;
  issues: Issue[];
  onChange: (l: TaskLevel) => void;
  onRemove: () => void;
}) {
  return (
    <div className="level-props">
      <h2>Level {level.name}</h2>
      <IssueList issues={issues} />
      <TextField label="Level name" value={level.name} onChange={(name) => onChange({ ...level, name })} />
      <TextField label="Description" value={level.description ?? ""} onChange={(description) => onChange({ ...level, description })} />
      <div className="field">
        <label htmlFor="level-condition">Condition</label>
        <Suspense fallback={null}>
          <CodeEditor
            id="level-condition"
            label="Condition"
            language="javascript"
            value={level.condition ?? ""}
            onChange={(condition) => onChange({ ...level, condition })}
          />
        </Suspense>
        <small className="muted">JavaScript; the level runs only when it gives true. Empty: always.</small>
      </div>
      <CheckField label="Disabled" value={!!level.disabled} onChange={(disabled) => onChange({ ...level, disabled })} />
      <CheckField label="Parallel" value={!!level.parallel} onChange={(parallel) => onChange({ ...level, parallel })} />
      <CheckField label="Stop on match" value={!!level.stopOnMatch} onChange={(stopOnMatch) => onChange({ ...level, stopOnMatch })} />
      <button type="button" className="danger" disabled={nodeCount > 0} onClick={onRemove} title={nodeCount > 0 ? "Move or delete its nodes first" : undefined}>
        Delete level
      </button>
    </div>
  );
}

export function ConnectionProps({ def, id, onRemove }: { def: Definition; id: string; onRemove: () => void }) {
  const c = def.connections?.find((x) => x.id === id);
  if (!c) return null;
  const name = (nid: string) => def.nodes.find((n) => n.id === nid)?.name ?? nid;
  return (
    <div className="connection-props">
      <h2>Connection</h2>
      <p>
        From {name(c.src_id)} ({c.src_key}) to {name(c.dst_id)} ({c.dst_key})
      </p>
      <button type="button" className="danger" onClick={onRemove}>
        Delete connection
      </button>
    </div>
  );
}

// A graph starts at the one node that no connection enters: making a node
// the head drops the connections that enter it.
export function HeadChoice({ def, node, onChange }: { def: Definition; node: FlowNode; onChange: (d: Definition) => void }) {
  const heads = headNodes(def);
  const entering = (def.connections ?? []).filter((c) => c.dst_id === node.id);
  const only = heads.length === 1 && heads[0] === node.id;
  return (
    <div className="field">
      {only ? (
        <p className="muted">This is the head node: the run starts here.</p>
      ) : (
        <button type="button" onClick={() => onChange({ ...def, connections: (def.connections ?? []).filter((c) => c.dst_id !== node.id) })}>
          Make this the head node{entering.length > 0 ? ` (drops ${entering.length} incoming connection${entering.length > 1 ? "s" : ""})` : ""}
        </button>
      )}
    </div>
  );
}
