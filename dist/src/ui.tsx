// Building blocks shared by the screens: tables with a filter and sortable
// columns, dialogs, form fields, error and success notices. Text from the
// server is only ever placed as React text, never as HTML.

import { useCallback, useEffect, useId, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { ReactNode } from "react";
import { request } from "./api";
import type { Answer } from "./api";

// ---- Success notices that fade ----

const NOTICE_MS = 3500;
let notices: { id: number; text: string }[] = [];
let nextNotice = 1;
const noticeListeners = new Set<() => void>();

function setNotices(next: typeof notices): void {
  notices = next;
  for (const l of noticeListeners) l();
}

export function notify(text: string): void {
  const id = nextNotice++;
  setNotices([...notices, { id, text }]);
  setTimeout(() => setNotices(notices.filter((n) => n.id !== id)), NOTICE_MS);
}

export function Notices() {
  const list = useSyncExternalStore(
    (l) => {
      noticeListeners.add(l);
      return () => noticeListeners.delete(l);
    },
    () => notices,
  );
  return (
    <div className="notices" role="status" aria-live="polite">
      {list.map((n) => (
        <div key={n.id} className="notice">
          {n.text}
        </div>
      ))}
    </div>
  );
}

export function ErrorText({ text }: { text: string }) {
  if (!text) return null;
  return (
    <p className="error" role="alert">
      {text}
    </p>
  );
}

export function Loading() {
  return (
    <p className="muted" role="status">
      Loading…
    </p>
  );
}

// ---- Loading a record or list ----

export interface Loaded<T> {
  data: T | null;
  error: string;
  loading: boolean;
  reload: () => void;
}

// GETs `path` (again whenever it changes or reload() is called).
export function useLoad<T>(path: string | null): Loaded<T> {
  const [round, setRound] = useState(0);
  const [state, setState] = useState<{ data: T | null; error: string; loading: boolean }>({
    data: null,
    error: "",
    loading: path !== null,
  });
  useEffect(() => {
    if (path === null) return;
    let current = true;
    setState((s) => ({ ...s, loading: true }));
    request<T>("GET", path).then((a) => {
      if (current) setState({ data: a.ok ? a.data : null, error: a.error, loading: false });
    });
    return () => {
      current = false;
    };
  }, [path, round]);
  const reload = useCallback(() => setRound((r) => r + 1), []);
  return { ...state, reload };
}

// An action whose failure is shown beside the control that started it.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = useCallback(async <T,>(send: () => Promise<Answer<T>>, done?: (a: Answer<T>) => void) => {
    setBusy(true);
    setError("");
    const answer = await send();
    setBusy(false);
    if (answer.ok) done?.(answer);
    else setError(answer.error);
    return answer.ok;
  }, []);
  return { busy, error, setError, run };
}

// ---- Tables ----

export interface Column<T> {
  label: string;
  value: (row: T) => string | number;
  render?: (row: T) => ReactNode;
}

interface TableProps<T> {
  caption: string;
  columns: Column<T>[];
  rows: T[];
  rowKey: (row: T) => string;
  actions?: (row: T) => ReactNode;
  empty: ReactNode;
  filter?: boolean;
}

export function DataTable<T>({ caption, columns, rows, rowKey, actions, empty, filter = true }: TableProps<T>) {
  const [text, setText] = useState("");
  const [sort, setSort] = useState<{ col: number; up: boolean } | null>(null);
  const filterId = useId();
  const shown = useMemo(() => {
    const needle = text.trim().toLowerCase();
    let list = needle
      ? rows.filter((r) => columns.some((c) => String(c.value(r)).toLowerCase().includes(needle)))
      : rows;
    if (sort) {
      const c = columns[sort.col];
      const dir = sort.up ? 1 : -1;
      list = [...list].sort((a, b) => {
        const x = c.value(a);
        const y = c.value(b);
        if (typeof x === "number" && typeof y === "number") return (x - y) * dir;
        return String(x).localeCompare(String(y)) * dir;
      });
    }
    return list;
  }, [rows, columns, text, sort]);

  if (rows.length === 0) return <div className="empty">{empty}</div>;
  return (
    <div className="table-wrap">
      {filter && (
        <div className="filter">
          <label htmlFor={filterId}>Filter</label>
          <input id={filterId} type="search" value={text} onChange={(e) => setText(e.target.value)} />
        </div>
      )}
      <table>
        <caption className="sr-only">{caption}</caption>
        <thead>
          <tr>
            {columns.map((c, i) => (
              <th
                key={c.label}
                scope="col"
                aria-sort={sort?.col === i ? (sort.up ? "ascending" : "descending") : "none"}
              >
                <button
                  type="button"
                  className="sort"
                  onClick={() => setSort(sort?.col === i ? { col: i, up: !sort.up } : { col: i, up: true })}
                >
                  {c.label}
                  <span aria-hidden="true">{sort?.col === i ? (sort.up ? " ▲" : " ▼") : ""}</span>
                </button>
              </th>
            ))}
            {actions && (
              <th scope="col">
                <span className="sr-only">Actions</span>
              </th>
            )}
          </tr>
        </thead>
        <tbody>
          {shown.map((r) => (
            <tr key={rowKey(r)}>
              {columns.map((c) => (
                <td key={c.label} data-label={c.label}>
                  {c.render ? c.render(r) : c.value(r)}
                </td>
              ))}
              {actions && <td className="actions">{actions(r)}</td>}
            </tr>
          ))}
        </tbody>
      </table>
      {shown.length === 0 && <p className="muted">Nothing matches the filter.</p>}
    </div>
  );
}

// ---- Page frame parts ----

export function PageHeader({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="page-header">
      <h1>{title}</h1>
      <div className="page-actions">{children}</div>
    </div>
  );
}

// ---- Dialogs ----

// A modal dialog (Escape closes it, focus stays inside while open).
export function Dialog({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
  }, []);
  return (
    <dialog
      ref={ref}
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      <h2 id={titleId}>{title}</h2>
      {children}
    </dialog>
  );
}

// Asks before a delete, naming what goes; the error of a refused delete
// stays in the dialog.
export function ConfirmDelete({
  what,
  onDelete,
  onClose,
}: {
  what: string;
  onDelete: () => Promise<Answer<unknown>>;
  onClose: (deleted: boolean) => void;
}) {
  const { busy, error, run } = useAction();
  return (
    <Dialog title="Delete?" onClose={() => onClose(false)}>
      <p>
        Delete <strong>{what}</strong>? This cannot be undone.
      </p>
      <ErrorText text={error} />
      <div className="buttons">
        <button type="button" onClick={() => onClose(false)}>
          Cancel
        </button>
        <button
          type="button"
          className="danger"
          disabled={busy}
          onClick={() => run(onDelete, () => onClose(true))}
        >
          {busy ? "Deleting…" : "Delete"}
        </button>
      </div>
    </Dialog>
  );
}

// A form in a dialog: Save runs `check` (the editor's own checks) and then
// `save`; a failure is shown above the buttons.
export function FormDialog({
  title,
  saveLabel = "Save",
  check,
  save,
  onClose,
  children,
}: {
  title: string;
  saveLabel?: string;
  check?: () => string;
  save: () => Promise<Answer<unknown>>;
  onClose: (saved: boolean) => void;
  children: ReactNode;
}) {
  const { busy, error, setError, run } = useAction();
  return (
    <Dialog title={title} onClose={() => onClose(false)}>
      <form
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          const problem = check?.() ?? "";
          if (problem) setError(problem);
          else run(save, () => onClose(true));
        }}
      >
        {children}
        <ErrorText text={error} />
        <div className="buttons">
          <button type="button" onClick={() => onClose(false)}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={busy}>
            {busy ? "Saving…" : saveLabel}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

// ---- Form fields ----

interface FieldProps {
  label: string;
  hint?: string;
}

export function TextField({
  label,
  hint,
  value,
  onChange,
  type = "text",
  autoComplete = "off",
  multiline = false,
}: FieldProps & {
  value: string;
  onChange: (v: string) => void;
  type?: string;
  autoComplete?: string;
  multiline?: boolean;
}) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      {multiline ? (
        <textarea id={id} value={value} rows={4} onChange={(e) => onChange(e.target.value)} />
      ) : (
        <input id={id} type={type} value={value} autoComplete={autoComplete} onChange={(e) => onChange(e.target.value)} />
      )}
      {hint && <small className="muted">{hint}</small>}
    </div>
  );
}

export function SelectField({
  label,
  hint,
  value,
  onChange,
  options,
}: FieldProps & { value: string; onChange: (v: string) => void; options: { value: string; text: string }[] }) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.text}
          </option>
        ))}
      </select>
      {hint && <small className="muted">{hint}</small>}
    </div>
  );
}

export function CheckField({ label, value, onChange }: { label: string; value: boolean; onChange: (v: boolean) => void }) {
  return (
    <div className="field check">
      <label>
        <input type="checkbox" checked={value} onChange={(e) => onChange(e.target.checked)} /> {label}
      </label>
    </div>
  );
}

// ---- Small helpers ----

export function CopyButton({ text, label = "Copy" }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      className="small"
      aria-label={`${label} ${text}`}
      onClick={async () => {
        try {
          await navigator.clipboard.writeText(text);
          setCopied(true);
          setTimeout(() => setCopied(false), 1500);
        } catch {
          notify("The browser refused to copy; select the address instead");
        }
      }}
    >
      {copied ? "Copied" : label}
    </button>
  );
}

// A time of the API (RFC 3339) in the browser's local form; "" for none.
export function formatTime(ts: string | null | undefined): string {
  if (!ts) return "";
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) || d.getFullYear() <= 1 ? "" : d.toLocaleString();
}

// JSON for reading: indented text, shown in a <pre> as text.
export function JsonText({ value, label }: { value: unknown; label: string }) {
  return (
    <pre className="json" aria-label={label} tabIndex={0}>
      {JSON.stringify(value, null, 2) ?? "null"}
    </pre>
  );
}

// Previous/next for lists that the server pages.
export function Pager({ page, hasNext, onPage, summary }: { page: number; hasNext: boolean; onPage: (page: number) => void; summary: string }) {
  return (
    <nav className="pager" aria-label="Pages">
      <button type="button" className="small" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        Previous
      </button>
      <span>{summary}</span>
      <button type="button" className="small" disabled={!hasNext} onClick={() => onPage(page + 1)}>
        Next
      </button>
    </nav>
  );
}

// Label and value pairs of one record.
export function Facts({ rows }: { rows: [string, ReactNode][] }) {
  return (
    <dl className="facts">
      {rows.map(([label, value]) => (
        <div key={label}>
          <dt>{label}</dt>
          <dd>{value === "" || value === null || value === undefined ? "—" : value}</dd>
        </div>
      ))}
    </dl>
  );
}
