// The blocks of a step: markdown and the input kinds, each bound to the page
// value under its key.

import { useId } from "react";
import { Markdown } from "./Markdown";
import type { Json, WebBlock } from "./types";

export interface BlockProps {
  block: WebBlock;
  value: Json | undefined;
  invalid: boolean;
  onChange: (key: string, value: Json) => void;
}

function textOf(v: Json | undefined): string {
  return typeof v === "string" ? v : typeof v === "number" ? String(v) : "";
}

function Label({ block, htmlFor }: { block: WebBlock; htmlFor?: string }) {
  const text = block.label || block.key || "";
  return (
    <label className="q-label" htmlFor={htmlFor}>
      {text}
      {block.required && (
        <span className="q-required" aria-hidden="true">
          {" "}
          *
        </span>
      )}
    </label>
  );
}

// Help text: a non-markdown block may carry markdown shown under its label.
function Help({ block, id }: { block: WebBlock; id: string }) {
  if (!block.markdown) return null;
  return (
    <div id={id} className="q-help">
      <Markdown text={block.markdown} />
    </div>
  );
}

function TextBlock({ block, value, invalid, onChange }: BlockProps) {
  const id = useId();
  const key = block.key ?? "";
  const common = {
    id,
    name: key,
    value: textOf(value),
    required: !!block.required,
    "aria-required": !!block.required,
    "aria-invalid": invalid,
    "aria-describedby": block.markdown ? `${id}-help` : undefined,
    // A cleared input is sent as null.
    onChange: (e: { target: { value: string } }) => onChange(key, e.target.value === "" ? null : e.target.value),
  };
  return (
    <div className="q-field">
      <Label block={block} htmlFor={id} />
      <Help block={block} id={`${id}-help`} />
      {block.type === "input-textarea" ? (
        <textarea className="q-input" rows={4} {...common} />
      ) : (
        <input
          className="q-input"
          type={block.type === "input-password" ? "password" : "text"}
          autoComplete={block.type === "input-password" ? "current-password" : undefined}
          {...common}
        />
      )}
    </div>
  );
}

function SelectBlock({ block, value, invalid, onChange }: BlockProps) {
  const id = useId();
  const key = block.key ?? "";
  return (
    <div className="q-field">
      <Label block={block} htmlFor={id} />
      <Help block={block} id={`${id}-help`} />
      <select
        id={id}
        name={key}
        className="q-input q-select"
        value={textOf(value)}
        required={!!block.required}
        aria-required={!!block.required}
        aria-invalid={invalid}
        onChange={(e) => onChange(key, e.target.value === "" ? null : e.target.value)}
      >
        <option value="">Choose…</option>
        {(block.options ?? []).map((o, i) => (
          <option key={i} value={o.value} title={o.desc || undefined}>
            {o.text || o.value}
          </option>
        ))}
      </select>
    </div>
  );
}

function CheckBlock({ block, value, invalid, onChange }: BlockProps) {
  const id = useId();
  const key = block.key ?? "";
  const isSwitch = block.type === "input-switch";
  return (
    <div className={`q-field q-check${isSwitch ? " q-switch" : ""}`}>
      <input
        id={id}
        name={key}
        type="checkbox"
        role={isSwitch ? "switch" : undefined}
        checked={value === true}
        aria-required={!!block.required}
        aria-invalid={invalid}
        onChange={(e) => onChange(key, e.target.checked)}
      />
      <Label block={block} htmlFor={id} />
      <Help block={block} id={`${id}-help`} />
    </div>
  );
}

function RadioGroup({
  block,
  value,
  invalid,
  onChange,
  options,
}: BlockProps & { options: { value: string; text: string; desc?: string }[] }) {
  const id = useId();
  const key = block.key ?? "";
  const legend = block.label || key;
  return (
    <fieldset className="q-field q-choice" aria-invalid={invalid} aria-required={!!block.required}>
      <legend className="q-label">
        {legend}
        {block.required && (
          <span className="q-required" aria-hidden="true">
            {" "}
            *
          </span>
        )}
      </legend>
      <Help block={block} id={`${id}-help`} />
      <div className={block.type === "input-yes-no" ? "q-options q-options-inline" : "q-options"}>
        {options.map((o, i) => (
          <label key={i} className="q-option" htmlFor={`${id}-${i}`}>
            <input
              id={`${id}-${i}`}
              type="radio"
              name={`${id}-${key}`}
              value={o.value}
              checked={value === o.value}
              onChange={() => onChange(key, o.value)}
            />
            <span className="q-option-text">
              {o.text}
              {o.desc && <span className="q-option-desc">{o.desc}</span>}
            </span>
          </label>
        ))}
      </div>
    </fieldset>
  );
}

const YES_NO = [
  { value: "yes", text: "Yes" },
  { value: "no", text: "No" },
];

export function Block(props: BlockProps) {
  const { block } = props;
  switch (block.type) {
    case "markdown":
      return <Markdown text={block.markdown} className="q-md q-block-md" />;
    case "input-text":
    case "input-password":
    case "input-textarea":
      return <TextBlock {...props} />;
    case "input-select":
      return <SelectBlock {...props} />;
    case "input-checkbox":
    case "input-switch":
      return <CheckBlock {...props} />;
    case "input-choice":
      return (
        <RadioGroup
          {...props}
          options={(block.options ?? []).map((o) => ({ value: o.value, text: o.text || o.value, desc: o.desc }))}
        />
      );
    case "input-yes-no":
      return <RadioGroup {...props} options={YES_NO} />;
    default:
      return null;
  }
}
