// A web flow: its steps in order (each with blocks and handlers), the nodes
// its handlers run, the page settings and layout, and a live preview of the
// selected step drawn with the web-flow page's own renderer.

import { lazy, Suspense } from "react";
import { byOrder, freshId } from "./definition";
import type { Definition, Handler, HandlerMode, HandlerType, WebStep } from "./definition";
import type { Issue } from "./issues";
import { LayoutDesigner } from "./LayoutDesigner";
import { IssueList } from "./NodeProps";
import type { FlowViewProps, Selection } from "./selection";
import { CheckField, SelectField, TextField } from "../ui";
import { useFlowOptions } from "../flows";
import type { WebBlock, WebBlockOption } from "../../../dist_ui/src/types";

const CodeEditor = lazy(() => import("./CodeEditor"));
const Preview = lazy(() => import("./Preview"));

type Change = (d: Definition | ((d: Definition) => Definition)) => void;

export interface WebProps extends FlowViewProps {
  onChange: Change;
}

export const BLOCK_TYPES = [
  { value: "markdown", text: "Text (markdown)" },
  { value: "input-text", text: "Text input" },
  { value: "input-password", text: "Password input" },
  { value: "input-textarea", text: "Long text input" },
  { value: "input-select", text: "Drop-down list" },
  { value: "input-choice", text: "Choice" },
  { value: "input-checkbox", text: "Checkbox" },
  { value: "input-switch", text: "Switch" },
  { value: "input-yes-no", text: "Yes or no" },
];
const WITH_OPTIONS = ["input-select", "input-choice"];
const MODES: { value: HandlerMode; text: string }[] = [
  { value: "init", text: "When the step opens" },
  { value: "next", text: "On Next" },
  { value: "back", text: "On Back" },
];
const TYPES: { value: HandlerType; text: string }[] = [
  { value: "step", text: "Go to a step" },
  { value: "node", text: "Run a node" },
  { value: "flow", text: "Run a flow" },
  { value: "redirect", text: "Redirect" },
];

function steps(def: Definition): WebStep[] {
  return [...(def.steps ?? [])].sort(byOrder);
}

// Replaces one step (by id) in the definition.
function putStep(change: Change, step: WebStep) {
  change((d) => ({ ...d, steps: (d.steps ?? []).map((s) => (s.id === step.id ? step : s)) }));
}

function move<T>(list: T[], i: number, by: number): T[] {
  const j = i + by;
  if (j < 0 || j >= list.length) return list;
  const out = [...list];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

export default function WebSteps({ def, catalogue, selection, marked, onSelect, onChange }: WebProps) {
  const list = steps(def);
  const current =
    selection.kind === "step" ? selection.id : selection.kind === "node" ? undefined : list[0]?.id;
  const addStep = () =>
    onChange((d) => {
      const all = d.steps ?? [];
      const id = freshId("step", all.map((s) => s.id));
      const order = Math.max(0, ...all.map((s) => s.order)) + 1;
      onSelect({ kind: "step", id });
      return { ...d, steps: [...all, { id, order, name: `Step ${order}`, config: {}, blocks: [], handlers: [] }] };
    });
  const reorder = (i: number, by: -1 | 1) =>
    onChange((d) => ({ ...d, steps: move(steps(d), i, by).map((s, k) => ({ ...s, order: k + 1 })) }));
  return (
    <div className="web-flow">
      <div className="steps-list" aria-label="Steps">
        {list.map((s, i) => {
          const on = selection.kind === "step" && selection.id === s.id;
          return (
            <section key={s.id} className={`step-card${on ? " selected" : ""}${marked.has(s.id) ? " has-issue" : ""}`} aria-label={`Step ${s.name}`}>
              <header className="inline">
                <button type="button" className="level-title" aria-pressed={on} onClick={() => onSelect({ kind: "step", id: s.id })}>
                  <span className="level-order">{s.order}</span> {s.name || s.id}
                </button>
                <span className="muted">
                  {s.blocks.length} blocks · {s.handlers.length} handlers
                </span>
                <span className="level-moves">
                  <button type="button" className="small" disabled={i === 0} aria-label={`Move step ${s.name} up`} onClick={() => reorder(i, -1)}>
                    ↑
                  </button>
                  <button type="button" className="small" disabled={i === list.length - 1} aria-label={`Move step ${s.name} down`} onClick={() => reorder(i, 1)}>
                    ↓
                  </button>
                </span>
              </header>
            </section>
          );
        })}
        <div className="inline">
          <button type="button" onClick={addStep}>
            Add step
          </button>
          <button type="button" aria-pressed={selection.kind === "layout"} onClick={() => onSelect({ kind: "layout" })}>
            Page and layout
          </button>
        </div>
      </div>
      {def.nodes.length > 0 && (
        <section aria-label="Nodes">
          <h3>Nodes</h3>
          <ul className="level-nodes">
            {def.nodes.map((n) => (
              <li key={n.id}>
                <button
                  type="button"
                  className={`node-card${selection.kind === "node" && selection.id === n.id ? " selected" : ""}${marked.has(n.id) ? " has-issue" : ""}`}
                  aria-pressed={selection.kind === "node" && selection.id === n.id}
                  onClick={() => onSelect({ kind: "node", id: n.id })}
                >
                  <span className="node-name">{n.name}</span>
                  <span className="node-type">{catalogue[n.type]?.name ?? n.type}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <h3>Preview</h3>
      <Suspense fallback={null}>
        <Preview def={def} stepId={current} />
      </Suspense>
    </div>
  );
}

function OptionsEditor({ options, onChange, label }: { options: WebBlockOption[]; onChange: (o: WebBlockOption[]) => void; label: string }) {
  return (
    <div role="group" aria-label={`${label} options`}>
      {options.map((o, i) => (
        <div className="map-row" key={i}>
          <input aria-label={`${label} option ${i + 1} value`} placeholder="Value" value={o.value} onChange={(e) => onChange(options.map((x, j) => (j === i ? { ...x, value: e.target.value } : x)))} />
          <input aria-label={`${label} option ${i + 1} text`} placeholder="Text" value={o.text ?? ""} onChange={(e) => onChange(options.map((x, j) => (j === i ? { ...x, text: e.target.value } : x)))} />
          <input aria-label={`${label} option ${i + 1} description`} placeholder="Description" value={o.desc ?? ""} onChange={(e) => onChange(options.map((x, j) => (j === i ? { ...x, desc: e.target.value } : x)))} />
          <button type="button" className="small" aria-label={`Remove ${label} option ${i + 1}`} onClick={() => onChange(options.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" className="small" onClick={() => onChange([...options, { value: "", text: "", desc: "" }])}>
        Add option
      </button>
    </div>
  );
}

function BlockEditor({ block, n, onChange, onRemove, onMove }: { block: WebBlock; n: number; onChange: (b: WebBlock) => void; onRemove: () => void; onMove: (by: -1 | 1) => void }) {
  const label = `Block ${n}`;
  const markdown = block.type === "markdown";
  return (
    <fieldset className="block-editor" aria-label={label}>
      <legend>
        {label}: {BLOCK_TYPES.find((t) => t.value === block.type)?.text ?? block.type}
      </legend>
      <SelectField label={`${label} type`} value={block.type} onChange={(type) => onChange({ ...block, type })} options={BLOCK_TYPES} />
      {!markdown && (
        <>
          <TextField label={`${label} key`} value={block.key ?? ""} onChange={(key) => onChange({ ...block, key })} hint="The page value it fills: ${web:key}" />
          <TextField label={`${label} label`} value={block.label ?? ""} onChange={(l) => onChange({ ...block, label: l })} />
          <CheckField label={`${label} required`} value={!!block.required} onChange={(required) => onChange({ ...block, required })} />
        </>
      )}
      <TextField
        label={markdown ? `${label} text` : `${label} help text`}
        value={block.markdown ?? ""}
        onChange={(md) => onChange({ ...block, markdown: md })}
        multiline
        hint="Markdown; expressions such as ${web:key} are filled in"
      />
      {WITH_OPTIONS.includes(block.type) && <OptionsEditor label={label} options={block.options ?? []} onChange={(options) => onChange({ ...block, options })} />}
      <div className="inline">
        <button type="button" className="small" aria-label={`Move ${label} up`} onClick={() => onMove(-1)}>
          ↑
        </button>
        <button type="button" className="small" aria-label={`Move ${label} down`} onClick={() => onMove(1)}>
          ↓
        </button>
        <button type="button" className="small danger" onClick={onRemove}>
          Remove {label.toLowerCase()}
        </button>
      </div>
    </fieldset>
  );
}

function HandlerEditor({ def, step, handler, n, onChange, onRemove }: { def: Definition; step: WebStep; handler: Handler; n: number; onChange: (h: Handler) => void; onRemove: () => void }) {
  const label = `Handler ${n}`;
  const flows = useFlowOptions(["task", "graph", "web"]);
  const h = handler;
  return (
    <fieldset className="handler-editor" aria-label={label}>
      <legend>{label}</legend>
      <SelectField label={`${label} when`} value={h.mode} onChange={(mode) => onChange({ ...h, mode: mode as HandlerMode })} options={MODES} />
      <SelectField label={`${label} action`} value={h.type} onChange={(type) => onChange({ ...h, type: type as HandlerType })} options={TYPES} />
      {h.type === "step" && (
        <SelectField
          label={`${label} target step`}
          value={h.step_id ?? ""}
          onChange={(step_id) => onChange({ ...h, step_id })}
          options={[{ value: "", text: "Choose a step…" }, ...steps(def).filter((s) => s.id !== step.id).map((s) => ({ value: s.id, text: s.name }))]}
        />
      )}
      {h.type === "node" && (
        <SelectField
          label={`${label} node`}
          value={h.node_id ?? ""}
          onChange={(node_id) => onChange({ ...h, node_id })}
          options={[{ value: "", text: "Choose a node…" }, ...def.nodes.map((x) => ({ value: x.id, text: x.name }))]}
        />
      )}
      {h.type === "flow" && <SelectField label={`${label} flow`} value={h.flow_id ?? ""} onChange={(flow_id) => onChange({ ...h, flow_id })} options={flows.options} />}
      {h.type === "redirect" && (
        <>
          <TextField label={`${label} address`} value={h.redirect ?? ""} onChange={(redirect) => onChange({ ...h, redirect })} />
          <CheckField label={`${label} at once`} value={!!h.immediate} onChange={(immediate) => onChange({ ...h, immediate })} />
        </>
      )}
      <div className="field">
        <label htmlFor={`${step.id}-${h.id}-condition`}>{label} condition</label>
        <Suspense fallback={null}>
          <CodeEditor id={`${step.id}-${h.id}-condition`} label={`${label} condition`} language="javascript" value={h.condition ?? ""} onChange={(condition) => onChange({ ...h, condition })} />
        </Suspense>
        <small className="muted">JavaScript; the handler runs only when it gives true. Empty: always.</small>
      </div>
      <CheckField label={`${label} enabled`} value={h.enabled} onChange={(enabled) => onChange({ ...h, enabled })} />
      <button type="button" className="small danger" onClick={onRemove}>
        Remove {label.toLowerCase()}
      </button>
    </fieldset>
  );
}

function StepProps({ def, step, issues, onChange, onRemove }: { def: Definition; step: WebStep; issues: Issue[]; onChange: (s: WebStep) => void; onRemove: () => void }) {
  const c = step.config ?? {};
  const blocks = step.blocks ?? [];
  const handlers = step.handlers ?? [];
  const setBlocks = (b: WebBlock[]) => onChange({ ...step, blocks: b });
  const setHandlers = (h: Handler[]) => onChange({ ...step, handlers: h.map((x, i) => ({ ...x, order: i + 1 })) });
  return (
    <div className="step-props">
      <h2>Step {step.name}</h2>
      <IssueList issues={issues} />
      <TextField label="Step name" value={step.name} onChange={(name) => onChange({ ...step, name })} />
      <TextField label="Next button" value={c.next_label ?? ""} onChange={(next_label) => onChange({ ...step, config: { ...c, next_label } })} hint="Empty: Next" />
      <TextField label="Back button" value={c.back_label ?? ""} onChange={(back_label) => onChange({ ...step, config: { ...c, back_label } })} hint="Empty: Back" />
      <CheckField label="Show progress" value={!!c.progress_on} onChange={(progress_on) => onChange({ ...step, config: { ...c, progress_on } })} />
      {c.progress_on && (
        <TextField
          label="Progress (per cent)"
          type="number"
          value={String(c.progress ?? 0)}
          onChange={(p) => onChange({ ...step, config: { ...c, progress: Math.max(0, Math.min(100, Math.trunc(Number(p) || 0))) } })}
        />
      )}
      <h3>Blocks</h3>
      {blocks.map((b, i) => (
        <BlockEditor
          key={b.id}
          block={b}
          n={i + 1}
          onChange={(nb) => setBlocks(blocks.map((x, j) => (j === i ? nb : x)))}
          onRemove={() => setBlocks(blocks.filter((_, j) => j !== i))}
          onMove={(by) => setBlocks(move(blocks, i, by))}
        />
      ))}
      <button
        type="button"
        onClick={() => setBlocks([...blocks, { id: freshId(`${step.id}-b`, allBlockIds(def)), step_id: step.id, type: "markdown", markdown: "" }])}
      >
        Add block
      </button>
      <h3>Handlers</h3>
      {handlers.map((h, i) => (
        <HandlerEditor
          key={h.id}
          def={def}
          step={step}
          handler={h}
          n={i + 1}
          onChange={(nh) => setHandlers(handlers.map((x, j) => (j === i ? nh : x)))}
          onRemove={() => setHandlers(handlers.filter((_, j) => j !== i))}
        />
      ))}
      <button
        type="button"
        onClick={() =>
          setHandlers([...handlers, { id: freshId(`${step.id}-h`, allHandlerIds(def)), mode: "next", type: "step", order: handlers.length + 1, enabled: true }])
        }
      >
        Add handler
      </button>
      <p>
        <button type="button" className="danger" onClick={onRemove}>
          Delete step
        </button>
      </p>
    </div>
  );
}

function allBlockIds(def: Definition): string[] {
  return (def.steps ?? []).flatMap((s) => (s.blocks ?? []).map((b) => b.id));
}

function allHandlerIds(def: Definition): string[] {
  return (def.steps ?? []).flatMap((s) => (s.handlers ?? []).map((h) => h.id));
}

export function WebItemProps({
  def,
  selection,
  issues,
  onSelect,
  onChange,
}: {
  def: Definition;
  selection: Selection;
  issues: Issue[];
  onSelect: (s: Selection) => void;
  onChange: Change;
}) {
  if (selection.kind === "layout") return <LayoutDesigner def={def} onChange={onChange} />;
  const step = selection.kind === "step" ? def.steps?.find((s) => s.id === selection.id) : undefined;
  if (!step) return null;
  return (
    <StepProps
      def={def}
      step={step}
      issues={issues.filter((i) => i.target?.kind === "step" && i.target.id === step.id)}
      onChange={(s) => putStep(onChange, s)}
      onRemove={() => {
        onChange((d) => ({ ...d, steps: (d.steps ?? []).filter((s) => s.id !== step.id) }));
        onSelect({ kind: "flow" });
      }}
    />
  );
}
