// The flow list: create, open, activate/deactivate, export, import, delete.

import { useState } from "react";
import { request } from "../api";
import { exportFlow, importedDefinition, importFlow, newDefinition } from "../flow_files";
import { FLOW_LIST } from "../flows";
import { href } from "../router";
import type { FlowDefinition, FlowRecord } from "../types";
import {
  ConfirmDelete,
  DataTable,
  ErrorText,
  FormDialog,
  Loading,
  notify,
  PageHeader,
  SelectField,
  TextField,
  useAction,
  useLoad,
} from "../ui";
import type { Column } from "../ui";

const MODES = [
  { value: "task", text: "Task" },
  { value: "graph", text: "Graph" },
  { value: "web", text: "Web" },
];

const COLUMNS: Column<FlowRecord>[] = [
  { label: "Name", value: (f) => f.name, render: (f) => <a href={href("flows", f.id, "view")}>{f.name}</a> },
  { label: "Mode", value: (f) => f.mode },
  { label: "Active", value: (f) => (f.active ? "yes" : "no") },
  { label: "Revision", value: (f) => f.revision },
  { label: "Active revision", value: (f) => f.active_revision ?? "" },
  { label: "Tags", value: (f) => (f.tags ?? []).join(", ") },
];

function NewFlow({ onClose }: { onClose: (saved: boolean) => void }) {
  const [name, setName] = useState("");
  const [mode, setMode] = useState("task");
  const [description, setDescription] = useState("");
  return (
    <FormDialog
      title="New flow"
      saveLabel="Create"
      check={() => (name.trim() ? "" : "The flow needs a name")}
      save={() =>
        request("POST", FLOW_LIST, { name, definition: newDefinition(name, mode, description), published: false })
      }
      onClose={onClose}
    >
      <TextField label="Name" value={name} onChange={setName} />
      <SelectField label="Mode" value={mode} onChange={setMode} options={MODES} />
      <TextField label="Description" value={description} onChange={setDescription} multiline />
    </FormDialog>
  );
}

function ImportFlow({ onClose }: { onClose: (saved: boolean) => void }) {
  const [def, setDef] = useState<FlowDefinition | null>(null);
  const [fileError, setFileError] = useState("");
  const [keepId, setKeepId] = useState("keep");
  return (
    <FormDialog
      title="Import a flow"
      saveLabel="Import"
      check={() => fileError || (def ? "" : "Choose a flow file")}
      save={() => importFlow(def!, keepId === "keep")}
      onClose={onClose}
    >
      <div className="field">
        <label htmlFor="import-file">Flow file</label>
        <input
          id="import-file"
          type="file"
          accept=".json,application/json"
          onChange={async (e) => {
            const file = e.target.files?.[0];
            setDef(null);
            setFileError("");
            if (!file) return;
            const read = importedDefinition(await file.text());
            if (typeof read === "string") setFileError(read);
            else setDef(read);
          }}
        />
      </div>
      <fieldset className="field">
        <legend>Flow id</legend>
        <label>
          <input type="radio" name="keep-id" checked={keepId === "keep"} onChange={() => setKeepId("keep")} /> Keep the
          id of the file
        </label>
        <label>
          <input type="radio" name="keep-id" checked={keepId === "new"} onChange={() => setKeepId("new")} /> Give it a
          new id
        </label>
      </fieldset>
    </FormDialog>
  );
}

function FlowActions({ flow, onChanged, onDelete }: { flow: FlowRecord; onChanged: () => void; onDelete: () => void }) {
  const { busy, error, run } = useAction();
  const toggle = flow.active ? "deactivate" : "activate";
  return (
    <>
      <a className="button small" href={href("flows", flow.id, "view")}>
        Open
      </a>
      <button
        type="button"
        className="small"
        disabled={busy}
        onClick={() =>
          run(
            () => request("GET", `/api/admin/flow/${toggle}/${flow.id}`),
            () => {
              notify(flow.active ? `Deactivated "${flow.name}"` : `Activated "${flow.name}"`);
              onChanged();
            },
          )
        }
      >
        {flow.active ? "Deactivate" : "Activate"}
      </button>
      <button type="button" className="small" disabled={busy} onClick={() => run(() => exportFlow(flow.id))}>
        Export
      </button>
      <button type="button" className="small danger" onClick={onDelete}>
        Delete
      </button>
      <ErrorText text={error} />
    </>
  );
}

export function Flows() {
  const list = useLoad<FlowRecord[]>(FLOW_LIST);
  const [dialog, setDialog] = useState<"new" | "import" | null>(null);
  const [deleting, setDeleting] = useState<FlowRecord | null>(null);
  const closed = (what: string) => (saved: boolean) => {
    setDialog(null);
    if (saved) {
      notify(what);
      list.reload();
    }
  };
  return (
    <>
      <PageHeader title="Flows">
        <button type="button" onClick={() => setDialog("import")}>
          Import flow
        </button>
        <button type="button" className="primary" onClick={() => setDialog("new")}>
          New flow
        </button>
      </PageHeader>
      <ErrorText text={list.error} />
      {list.loading && !list.data ? (
        <Loading />
      ) : (
        <DataTable
          caption="Flows"
          columns={COLUMNS}
          rows={list.data ?? []}
          rowKey={(f) => f.id}
          actions={(f) => <FlowActions flow={f} onChanged={list.reload} onDelete={() => setDeleting(f)} />}
          empty={
            <>
              <p>A flow is what the server runs: a task stack, a graph or a web page of steps.</p>
              <button type="button" className="primary" onClick={() => setDialog("new")}>
                New flow
              </button>
            </>
          }
        />
      )}
      {dialog === "new" && <NewFlow onClose={closed("Flow created")} />}
      {dialog === "import" && <ImportFlow onClose={closed("Flow imported")} />}
      {deleting && (
        <ConfirmDelete
          what={`the flow "${deleting.name}"`}
          onDelete={() => request("DELETE", `/api/admin/flow/${deleting.id}`)}
          onClose={(deleted) => {
            setDeleting(null);
            if (deleted) {
              notify("Flow deleted");
              list.reload();
            }
          }}
        />
      )}
    </>
  );
}
