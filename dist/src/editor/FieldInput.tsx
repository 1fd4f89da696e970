// The control of one configuration field, chosen by its field description alone:
// value type (text, options, boolean, integer, object), structure (one value,
// a list, a map with its descriptors) and editor type (JSON, JavaScript,
// multi-line text, markdown, subflow picker). No node type has code of its own.

import { lazy, Suspense, useId } from "react";
import { renderMarkdown } from "../../../dist_ui/src/markdown";
import { useFlowOptions } from "../flows";
import type { Json } from "./definition";
import { jsonProblem, orderedFields } from "./nodespec";
import type { FieldSpec } from "./nodespec";

const CodeEditor = lazy(() => import("./CodeEditor"));

type JsonMap = { [key: string]: Json };

function asText(v: Json | undefined): string {
  if (v === null || v === undefined) return "";
  return typeof v === "string" ? v : typeof v === "object" ? JSON.stringify(v) : String(v);
}

export function FieldLabel({ field, htmlFor, id }: { field: FieldSpec; htmlFor?: string; id?: string }) {
  return (
    <label htmlFor={htmlFor} id={id}>
      {field.name || field.key}
      {field.required && (
        <span className="required" aria-label="required">
          {" "}
          *
        </span>
      )}
      {field.supports_expression && (
        <span className="expr-badge" title="Accepts expressions such as ${in:key} or ${vars:key}">
          {"${…}"}
        </span>
      )}
    </label>
  );
}

function SubflowPicker({ id, value, onChange, label }: { id: string; value: string; onChange: (v: string) => void; label: string }) {
  // Only task and graph flows can be called as a subflow.
  const { options, error } = useFlowOptions(["task", "graph"]);
  const known = options.some((o) => o.value === value);
  return (
    <>
      <select id={id} aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.text}
          </option>
        ))}
        {!known && value && <option value={value}>{`Unknown flow ${value}`}</option>}
      </select>
      {error && <small className="error">{error}</small>}
    </>
  );
}

// One value of a field (a list item or a map value has the field's own type).
function ScalarInput({
  field,
  value,
  onChange,
  id,
  label,
}: {
  field: FieldSpec;
  value: Json | undefined;
  onChange: (v: Json) => void;
  id: string;
  label: string;
}) {
  const text = asText(value);
  if (field.value_type === "bool") {
    return <input id={id} type="checkbox" aria-label={label} checked={value === true} onChange={(e) => onChange(e.target.checked)} />;
  }
  if (field.value_type === "options") {
    const opts = field.options ?? [];
    return (
      <select id={id} aria-label={label} value={text} onChange={(e) => onChange(e.target.value)}>
        {!opts.some((o) => o.value === text) && <option value={text}>{text ? text : "Choose…"}</option>}
        {opts.map((o) => (
          <option key={o.value} value={o.value} title={o.description}>
            {o.name || o.value}
          </option>
        ))}
      </select>
    );
  }
  if (field.value_type === "int") {
    return (
      <input
        id={id}
        type="number"
        step={1}
        aria-label={label}
        value={typeof value === "number" ? value : ""}
        onChange={(e) => onChange(e.target.value === "" ? null : Math.trunc(Number(e.target.value)))}
      />
    );
  }
  if (field.value_type === "object" && field.fields) {
    return <ChildFields field={field} value={value} onChange={onChange} />;
  }
  switch (field.ui_type) {
    case "javascript":
    case "json": {
      const problem = field.ui_type === "json" ? jsonProblem(text) : "";
      return (
        <>
          <Suspense fallback={<div className="code-editor muted">Loading the code editor…</div>}>
            <CodeEditor id={id} label={label} language={field.ui_type} value={text} onChange={onChange} />
          </Suspense>
          {problem && (
            <small className="error" role="alert">
              {problem}
            </small>
          )}
        </>
      );
    }
    case "textarea":
      return <textarea id={id} aria-label={label} rows={5} value={text} onChange={(e) => onChange(e.target.value)} />;
    case "markdown":
      return (
        <>
          <textarea id={id} aria-label={label} rows={5} value={text} onChange={(e) => onChange(e.target.value)} />
          <div className="md-preview" aria-label={`${label} preview`} dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />
        </>
      );
    case "subflow":
      return <SubflowPicker id={id} label={label} value={text} onChange={onChange} />;
    default:
      return <input id={id} type="text" aria-label={label} value={text} onChange={(e) => onChange(e.target.value)} />;
  }
}

// An object field with child fields: each child as a field of its own.
function ChildFields({ field, value, onChange }: { field: FieldSpec; value: Json | undefined; onChange: (v: Json) => void }) {
  const obj: JsonMap = value && typeof value === "object" && !Array.isArray(value) ? (value as JsonMap) : {};
  return (
    <fieldset className="child-fields">
      <legend className="sr-only">{field.name || field.key}</legend>
      {orderedFields(field.fields).map((child) => (
        <FieldInput key={child.key} field={child} value={obj[child.key]} onChange={(v) => onChange({ ...obj, [child.key]: v })} />
      ))}
    </fieldset>
  );
}

function ListInput({ field, value, onChange, label }: { field: FieldSpec; value: Json | undefined; onChange: (v: Json) => void; label: string }) {
  const items: Json[] = Array.isArray(value) ? value : [];
  const item = { ...field, structure: "scalar" as const };
  return (
    <div className="list-field" role="group" aria-label={label}>
      {items.map((v, i) => (
        <div className="list-row" key={i}>
          <ScalarInput
            field={item}
            id={`${field.key}-${i}`}
            label={`${label} ${i + 1}`}
            value={v}
            onChange={(nv) => onChange(items.map((x, j) => (j === i ? nv : x)))}
          />
          <button type="button" className="small" aria-label={`Remove ${label} ${i + 1}`} onClick={() => onChange(items.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" className="small" onClick={() => onChange([...items, field.value_type === "int" ? 0 : ""])}>
        Add {label}
      </button>
    </div>
  );
}

function MapInput({ field, value, onChange, label }: { field: FieldSpec; value: Json | undefined; onChange: (v: Json) => void; label: string }) {
  const obj: JsonMap = value && typeof value === "object" && !Array.isArray(value) ? (value as JsonMap) : {};
  const entries = Object.entries(obj);
  const item = field.map_item_name || "entry";
  const keyName = field.map_key_name || "Key";
  const valueName = field.map_value_name || "Value";
  const put = (list: [string, Json][]) => onChange(Object.fromEntries(list));
  return (
    <div className="map-field" role="group" aria-label={label}>
      {entries.map(([k, v], i) => (
        <div className="map-row" key={i}>
          <input
            type="text"
            aria-label={`${item} ${i + 1} ${keyName}`}
            placeholder={keyName}
            value={k}
            onChange={(e) => put(entries.map((x, j) => (j === i ? [e.target.value, x[1]] : x)))}
          />
          <input
            type="text"
            aria-label={`${item} ${i + 1} ${valueName}`}
            placeholder={valueName}
            value={asText(v)}
            onChange={(e) => put(entries.map((x, j) => (j === i ? [x[0], e.target.value] : x)))}
          />
          <button type="button" className="small" aria-label={`Remove ${item} ${i + 1}`} onClick={() => put(entries.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button
        type="button"
        className="small"
        onClick={() => {
          let k = "";
          for (let n = entries.length + 1; k === "" || k in obj; n++) k = `key${n}`;
          put([...entries, [k, ""]]);
        }}
      >
        Add {item}
      </button>
    </div>
  );
}

export function FieldInput({ field, value, onChange }: { field: FieldSpec; value: Json | undefined; onChange: (v: Json) => void }) {
  const id = useId();
  const label = field.name || field.key;
  return (
    <div className="field" data-field={field.key}>
      <FieldLabel field={field} htmlFor={field.structure === "scalar" ? id : undefined} />
      {field.structure === "array" ? (
        <ListInput field={field} value={value} onChange={onChange} label={label} />
      ) : field.structure === "map" ? (
        <MapInput field={field} value={value} onChange={onChange} label={label} />
      ) : (
        <ScalarInput field={field} id={id} label={label} value={value} onChange={onChange} />
      )}
      {field.description && <small className="muted">{field.description}</small>}
    </div>
  );
}
