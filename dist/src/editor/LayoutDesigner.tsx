// The page of a web flow: its settings (title, description, icon, theme) and
// its layout of rows and elements. Element kinds, widths, directions,
// alignments and each kind's settings come from the web-flow page's layout
// schema, so the designer offers exactly what the page draws.

import {
  ELEMENT_KINDS,
  ELEMENT_WIDTHS,
  ROW_ALIGNS,
  ROW_DIRECTIONS,
  THEMES,
  defaultLayout,
} from "../../../dist_ui/src/layout_schema";
import type { ConfField } from "../../../dist_ui/src/layout_schema";
import type { JsonObject, WebElement, WebLayout, WebRow } from "../../../dist_ui/src/types";
import { byOrder, freshId } from "./definition";
import type { Definition, PageConf } from "./definition";
import { SelectField, TextField } from "../ui";

type Change = (d: Definition | ((d: Definition) => Definition)) => void;

const asOptions = (list: readonly (string | number)[]) => list.map((v) => ({ value: String(v), text: String(v) }));

function ConfInput({ field, conf, def, label, onChange }: { field: ConfField; conf: JsonObject; def: Definition; label: string; onChange: (c: JsonObject) => void }) {
  const value = typeof conf[field.key] === "string" ? (conf[field.key] as string) : "";
  const set = (v: string) => onChange({ ...conf, [field.key]: v });
  if (field.type === "step") {
    const steps = [...(def.steps ?? [])].sort(byOrder);
    return (
      <SelectField
        label={`${label} ${field.label}`}
        value={value}
        onChange={set}
        hint={field.help}
        options={[{ value: "", text: "The first step" }, ...steps.map((s) => ({ value: s.id, text: s.name }))]}
      />
    );
  }
  return <TextField label={`${label} ${field.label}`} value={value} onChange={set} hint={field.help} multiline={field.type === "markdown"} />;
}

function ElementEditor({ el, n, def, onChange, onRemove }: { el: WebElement; n: string; def: Definition; onChange: (e: WebElement) => void; onRemove: () => void }) {
  const schema = ELEMENT_KINDS.find((k) => k.kind === el.kind);
  const label = `Element ${n}`;
  return (
    <fieldset className="block-editor" aria-label={label}>
      <legend>
        {label}: {schema?.label ?? el.kind}
      </legend>
      <SelectField label={`${label} kind`} value={el.kind} onChange={(kind) => onChange({ ...el, kind, conf: {} })} options={ELEMENT_KINDS.map((k) => ({ value: k.kind, text: k.label }))} />
      <SelectField label={`${label} width`} value={String(el.width)} onChange={(w) => onChange({ ...el, width: Number(w) })} options={asOptions(ELEMENT_WIDTHS)} />
      {schema?.fields.map((f) => (
        <ConfInput key={f.key} field={f} conf={el.conf ?? {}} def={def} label={label} onChange={(conf) => onChange({ ...el, conf })} />
      ))}
      <button type="button" className="small danger" onClick={onRemove}>
        Remove {label.toLowerCase()}
      </button>
    </fieldset>
  );
}

function RowFields({ row, label, onChange, width }: { row: WebRow; label: string; onChange: (r: WebRow) => void; width: boolean }) {
  return (
    <div className="inline">
      <SelectField label={`${label} direction`} value={row.direction ?? "row"} onChange={(direction) => onChange({ ...row, direction })} options={asOptions(ROW_DIRECTIONS)} />
      <SelectField label={`${label} alignment`} value={row.align ?? "start"} onChange={(align) => onChange({ ...row, align })} options={asOptions(ROW_ALIGNS)} />
      {width && <SelectField label={`${label} width`} value={String(row.width)} onChange={(w) => onChange({ ...row, width: Number(w) })} options={asOptions(ELEMENT_WIDTHS)} />}
    </div>
  );
}

function Rows({ def, layout, set }: { def: Definition; layout: WebLayout; set: (l: WebLayout) => void }) {
  const rows = layout.rows ?? [];
  const elements = layout.elements ?? [];
  const rowIds = rows.map((r) => r.id);
  const putRow = (r: WebRow) => set({ ...layout, rows: rows.map((x) => (x.id === r.id ? r : x)) });
  const dropRow = (id: string) => {
    const gone = new Set([id, ...rows.filter((r) => r.pid === id).map((r) => r.id)]);
    set({ rows: rows.filter((r) => !gone.has(r.id)), elements: elements.filter((e) => !gone.has(e.rid)) });
  };
  const addRow = (pid: string) => {
    const siblings = rows.filter((r) => (r.pid ?? "") === pid);
    const row: WebRow = { id: freshId("row", rowIds), pid, order: siblings.length + 1, direction: "row", align: "center", width: 100 };
    set({ ...layout, rows: [...rows, row] });
  };
  const tops = rows.filter((r) => !r.pid).sort(byOrder);
  return (
    <>
      {tops.map((top, ti) => (
        <fieldset key={top.id} className="layout-row" aria-label={`Row ${ti + 1}`}>
          <legend>Row {ti + 1}</legend>
          <RowFields row={top} label={`Row ${ti + 1}`} onChange={putRow} width={false} />
          {rows
            .filter((r) => r.pid === top.id)
            .sort(byOrder)
            .map((child, ci) => {
              const label = `Row ${ti + 1}.${ci + 1}`;
              const els = elements.filter((e) => e.rid === child.id).sort(byOrder);
              return (
                <fieldset key={child.id} className="layout-row" aria-label={label}>
                  <legend>{label}</legend>
                  <RowFields row={child} label={label} onChange={putRow} width />
                  {els.map((el, ei) => (
                    <ElementEditor
                      key={el.id}
                      el={el}
                      n={`${ti + 1}.${ci + 1}.${ei + 1}`}
                      def={def}
                      onChange={(ne) => set({ ...layout, elements: elements.map((x) => (x.id === ne.id ? ne : x)) })}
                      onRemove={() => set({ ...layout, elements: elements.filter((x) => x.id !== el.id) })}
                    />
                  ))}
                  <div className="inline">
                    <button
                      type="button"
                      className="small"
                      onClick={() =>
                        set({
                          ...layout,
                          elements: [...elements, { id: freshId("el", elements.map((e) => e.id)), rid: child.id, order: els.length + 1, width: 100, kind: "md", conf: {} }],
                        })
                      }
                    >
                      Add element to {label}
                    </button>
                    <button type="button" className="small danger" onClick={() => dropRow(child.id)}>
                      Remove {label}
                    </button>
                  </div>
                </fieldset>
              );
            })}
          <div className="inline">
            <button type="button" className="small" onClick={() => addRow(top.id)}>
              Add a row inside row {ti + 1}
            </button>
            <button type="button" className="small danger" onClick={() => dropRow(top.id)}>
              Remove row {ti + 1}
            </button>
          </div>
        </fieldset>
      ))}
      <button type="button" onClick={() => addRow("")}>
        Add row
      </button>
    </>
  );
}

export function LayoutDesigner({ def, onChange }: { def: Definition; onChange: Change }) {
  const conf = def.conf ?? {};
  const setConf = (patch: PageConf) => onChange((d) => ({ ...d, conf: { ...(d.conf ?? {}), ...patch } }));
  const own = !!def.layout && (def.layout.rows ?? []).length > 0;
  return (
    <div className="layout-designer">
      <h2>Page</h2>
      <TextField label="Page title" value={conf.web_title ?? ""} onChange={(web_title) => setConf({ web_title })} />
      <TextField label="Page description" value={conf.web_description ?? ""} onChange={(web_description) => setConf({ web_description })} />
      <TextField label="Icon address" value={conf.web_favicon_uri ?? ""} onChange={(web_favicon_uri) => setConf({ web_favicon_uri })} />
      <SelectField
        label="Theme"
        value={conf.web_theme ?? ""}
        onChange={(web_theme) => setConf({ web_theme })}
        options={[{ value: "", text: "Default (quelta_dark)" }, ...asOptions(THEMES)]}
      />
      <h2>Layout</h2>
      {own ? (
        <>
          <Rows def={def} layout={def.layout!} set={(layout) => onChange((d) => ({ ...d, layout }))} />
          <p>
            <button type="button" className="small" onClick={() => onChange((d) => ({ ...d, layout: undefined }))}>
              Use the default layout
            </button>
          </p>
        </>
      ) : (
        <>
          <p className="muted">The page shows its steps in one centred column.</p>
          <button type="button" onClick={() => onChange((d) => ({ ...d, layout: defaultLayout() }))}>
            Design a layout
          </button>
        </>
      )}
    </div>
  );
}
