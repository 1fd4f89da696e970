// The screen of one kind of record: its list (or lists) as tables, "New …",
// Edit in a dialog, Delete after a confirmation that names the record.

import { useEffect, useState } from "react";
import type { ComponentType, ReactNode } from "react";
import { request } from "./api";
import { ConfirmDelete, DataTable, ErrorText, Loading, notify, PageHeader, useLoad } from "./ui";
import type { Column } from "./ui";

export interface FormProps<T> {
  record: T;
  onClose: (saved: boolean) => void;
}

interface RecordScreenProps<T extends { id?: string }> {
  title: string;
  noun: string; // "webhook": "New webhook", "Webhook saved"
  lists: { path: string; title?: string }[];
  itemPath: string; // the id follows it
  columns: Column<T>[];
  fresh: () => T;
  Form: ComponentType<FormProps<T>>;
  name: (r: T) => string;
  about: ReactNode; // what the section is for, shown while it is empty
  canDelete?: (r: T) => string; // "" when it can go, else why not
}

function RecordList<T extends { id?: string }>({
  path,
  title,
  round,
  props,
  onEdit,
  onDelete,
  onNew,
}: {
  path: string;
  title?: string;
  round: number;
  props: RecordScreenProps<T>;
  onEdit: (r: T) => void;
  onDelete: (r: T) => void;
  onNew: () => void;
}) {
  const list = useLoad<T[]>(path);
  const { reload } = list;
  useEffect(() => {
    if (round > 0) reload();
  }, [round, reload]);
  const why = props.canDelete ?? (() => "");
  return (
    <section aria-label={title ?? props.title}>
      {title && <h2>{title}</h2>}
      <ErrorText text={list.error} />
      {list.loading && !list.data ? (
        <Loading />
      ) : (
        <DataTable
          caption={title ?? props.title}
          columns={props.columns}
          rows={list.data ?? []}
          rowKey={(r) => r.id ?? props.name(r)}
          actions={(r) => (
            <>
              <button type="button" className="small" onClick={() => onEdit(r)}>
                Edit
              </button>
              <button
                type="button"
                className="small danger"
                disabled={why(r) !== ""}
                title={why(r) || undefined}
                onClick={() => onDelete(r)}
              >
                Delete
              </button>
            </>
          )}
          empty={
            <>
              {props.about}
              <button type="button" className="primary" onClick={onNew}>
                New {props.noun}
              </button>
            </>
          }
        />
      )}
    </section>
  );
}

export function RecordScreen<T extends { id?: string }>(props: RecordScreenProps<T>) {
  const { title, noun, lists, itemPath, fresh, Form, name } = props;
  const [round, setRound] = useState(0);
  const [editing, setEditing] = useState<T | null>(null);
  const [deleting, setDeleting] = useState<T | null>(null);
  const Noun = noun.charAt(0).toUpperCase() + noun.slice(1);
  const after = (what: string) => (done: boolean) => {
    setEditing(null);
    setDeleting(null);
    if (done) {
      notify(`${Noun} ${what}`);
      setRound((r) => r + 1);
    }
  };
  return (
    <>
      <PageHeader title={title}>
        <button type="button" className="primary" onClick={() => setEditing(fresh())}>
          New {noun}
        </button>
      </PageHeader>
      {lists.map((l) => (
        <RecordList
          key={l.path}
          path={l.path}
          title={l.title}
          round={round}
          props={props}
          onEdit={setEditing}
          onDelete={setDeleting}
          onNew={() => setEditing(fresh())}
        />
      ))}
      {editing && <Form record={editing} onClose={after("saved")} />}
      {deleting && (
        <ConfirmDelete
          what={`the ${noun} "${name(deleting)}"`}
          onDelete={() => request("DELETE", `${itemPath}/${deleting.id}`)}
          onClose={after("deleted")}
        />
      )}
    </>
  );
}

// Saves a record: POST to the list path when it is new, else PATCH of the
// whole record under its id.
export function saveRecord(path: string, record: { id?: string }, body: object) {
  return record.id ? request("PATCH", `${path}/${record.id}`, { ...body, id: record.id }) : request("POST", path, body);
}

// One record on a view of its own: a way back, its title, its facts, and a
// Delete that asks first and then leaves the view.
export function RecordView<T>({
  path,
  back,
  title,
  remove,
  children,
}: {
  path: string;
  back: { href: string; label: string };
  title: (r: T) => string;
  remove?: { what: (r: T) => string; path: (r: T) => string; done: () => void; notice: string };
  children: (r: T) => ReactNode;
}) {
  const record = useLoad<T>(path);
  const [deleting, setDeleting] = useState(false);
  const r = record.data;
  return (
    <>
      <p>
        <a href={back.href}>← {back.label}</a>
      </p>
      <ErrorText text={record.error} />
      {record.loading && <Loading />}
      {r && (
        <>
          <PageHeader title={title(r)}>
            {remove && (
              <button type="button" className="danger" onClick={() => setDeleting(true)}>
                Delete
              </button>
            )}
          </PageHeader>
          {children(r)}
        </>
      )}
      {deleting && r && remove && (
        <ConfirmDelete
          what={remove.what(r)}
          onDelete={() => request("DELETE", remove.path(r))}
          onClose={(deleted) => {
            setDeleting(false);
            if (deleted) {
              notify(remove.notice);
              remove.done();
            }
          }}
        />
      )}
    </>
  );
}
