// "Save as copy": the open definition, edits included, saved as a new flow
// under a name of its own; the server gives it a new id, and the editor
// opens it.

import { useRef, useState } from "react";
import { request } from "../api";
import { FLOW_LIST } from "../flows";
import { go } from "../router";
import type { FlowRecord } from "../types";
import { FormDialog, notify, TextField } from "../ui";
import type { Definition } from "./definition";

export function SaveAsCopy({ record, def }: { record: FlowRecord; def: Definition }) {
  const [open, setOpen] = useState(false);
  const [name, setName] = useState("");
  const copyId = useRef("");
  if (!open) {
    return (
      <button
        type="button"
        onClick={() => {
          setName(`${def.name || record.name} (copy)`);
          setOpen(true);
        }}
      >
        Save as copy
      </button>
    );
  }
  return (
    <FormDialog
      title="Save as copy"
      saveLabel="Save copy"
      check={() => (name.trim() ? "" : "The copy needs a name")}
      save={async () => {
        // Without an id of its own the server gives the copy a new one.
        const { id: _id, ...rest } = def;
        const copy: Definition = { ...rest, name: name.trim() };
        const a = await request<FlowRecord>("POST", FLOW_LIST, { name: copy.name, description: record.description, definition: copy, published: false });
        if (a.ok && a.data) copyId.current = a.data.id;
        return a;
      }}
      onClose={(saved) => {
        setOpen(false);
        if (saved && copyId.current) {
          notify("Copy saved");
          go("flows", copyId.current, "view");
        }
      }}
    >
      <TextField label="Name of the copy" value={name} onChange={setName} />
    </FormDialog>
  );
}
