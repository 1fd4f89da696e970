// The flow's own settings: name, description, tags, mode, what its live runs
// record, and its variables.

import { useId } from "react";
import type { Definition, FlowVar, Json, RunHistory } from "./definition";
import { NodeSearch, Upstreams } from "./Connected";
import { CheckField, JsonText, SelectField, TextField } from "../ui";

const MODES = [
  { value: "task", text: "Task" },
  { value: "graph", text: "Graph" },
  { value: "web", text: "Web" },
];

const RUN_HISTORY: { value: RunHistory; text: string }[] = [
  { value: "none", text: "None: a summary of each run only" },
  { value: "on_error", text: "On error: a failed run's input, output and steps, with the failing node's input" },
  { value: "always", text: "Always: the data of every run" },
];

type DefaultKind = "none" | "text" | "number" | "boolean";

function kindOf(v: Json | undefined): DefaultKind {
  return typeof v === "number" ? "number" : typeof v === "boolean" ? "boolean" : typeof v === "string" ? "text" : "none";
}

function withKind(kind: DefaultKind, text: string): Json | undefined {
  if (kind === "none") return undefined;
  if (kind === "number") return Number(text) || 0;
  if (kind === "boolean") return text === "true";
  return text;
}

function VariableRow({ v, index, onChange, onRemove }: { v: FlowVar; index: number; onChange: (v: FlowVar) => void; onRemove: () => void }) {
  const kind = kindOf(v.default);
  const id = useId();
  const n = index + 1;
  return (
    <fieldset className="variable" aria-label={`Variable ${n}`}>
      <legend>{v.key || `Variable ${n}`}</legend>
      <TextField label="Key" value={v.key} onChange={(key) => onChange({ ...v, key })} />
      <TextField label="External key" value={v.key_ext ?? ""} onChange={(key_ext) => onChange({ ...v, key_ext })} hint="The server variable read in its place" />
      <div className="field">
        <label htmlFor={id}>Default</label>
        <div className="inline">
          <select aria-label={`Variable ${n} default type`} value={kind} onChange={(e) => onChange({ ...v, default: withKind(e.target.value as DefaultKind, String(v.default ?? "")) })}>
            <option value="none">None</option>
            <option value="text">Text</option>
            <option value="number">Number</option>
            <option value="boolean">Boolean</option>
          </select>
          {kind === "boolean" ? (
            <select id={id} value={String(v.default)} onChange={(e) => onChange({ ...v, default: e.target.value === "true" })}>
              <option value="true">true</option>
              <option value="false">false</option>
            </select>
          ) : (
            kind !== "none" && (
              <input
                id={id}
                type={kind === "number" ? "number" : "text"}
                value={String(v.default ?? "")}
                onChange={(e) => onChange({ ...v, default: withKind(kind, e.target.value) })}
              />
            )
          )}
        </div>
      </div>
      <CheckField label="Required" value={!!v.required} onChange={(required) => onChange({ ...v, required })} />
      <CheckField label="Internal (always the default)" value={!!v.internal} onChange={(internal) => onChange({ ...v, internal })} />
      <button type="button" className="small danger" onClick={onRemove}>
        Remove variable {v.key}
      </button>
    </fieldset>
  );
}

export function FlowForm({ flowId, def, onChange }: { flowId: string; def: Definition; onChange: (d: Definition) => void }) {
  const vars = def.vars ?? [];
  const setVars = (list: FlowVar[]) => onChange({ ...def, vars: list });
  return (
    <div className="flow-form">
      <h2>Flow</h2>
      <TextField label="Name" value={def.name} onChange={(name) => onChange({ ...def, name })} />
      <TextField label="Description" value={def.description ?? ""} onChange={(description) => onChange({ ...def, description })} multiline />
      <TextField
        label="Tags"
        value={(def.tags ?? []).join(", ")}
        onChange={(t) => onChange({ ...def, tags: t.split(",").map((x) => x.trim()).filter((x) => x !== "") })}
        hint="Separated by commas"
      />
      <SelectField label="Mode" value={def.mode} onChange={(mode) => onChange({ ...def, mode })} options={MODES} />
      <SelectField
        label="Run history"
        value={def.conf?.run_history ?? "on_error"}
        onChange={(v) => onChange({ ...def, conf: { ...def.conf, run_history: v as RunHistory } })}
        options={RUN_HISTORY}
        hint="The input, output and trace that live runs record may hold personal data."
      />
      <h3>Variables</h3>
      {vars.length === 0 && <p className="muted">The flow declares no variables.</p>}
      {vars.map((v, i) => (
        <VariableRow
          key={i}
          v={v}
          index={i}
          onChange={(nv) => setVars(vars.map((x, j) => (j === i ? nv : x)))}
          onRemove={() => setVars(vars.filter((_, j) => j !== i))}
        />
      ))}
      <button type="button" onClick={() => setVars([...vars, { key: "", required: false }])}>
        Add variable
      </button>
      <Upstreams flowId={flowId} />
      <NodeSearch />
      <details>
        <summary>Definition (JSON)</summary>
        <JsonText value={def} label="Flow definition" />
      </details>
    </div>
  );
}
