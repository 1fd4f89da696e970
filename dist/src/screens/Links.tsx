// Links: a key under "/l/" that serves a web flow.

import { useState } from "react";
import { addressesOf } from "../addresses";
import { keyProblem, withoutFlow } from "../checks";
import { useFlowOptions } from "../flows";
import { RecordScreen, saveRecord } from "../records";
import type { FormProps } from "../records";
import { href } from "../router";
import { useSession } from "../session";
import type { LinkRecord, ServerInfo } from "../types";
import { CopyButton, ErrorText, FormDialog, SelectField, TextField } from "../ui";
import type { Column } from "../ui";

const LIST = "/api/admin/links";

export function LinkForm({ record, onClose }: FormProps<LinkRecord>) {
  const [key, setKey] = useState(record.key);
  const [flowId, setFlowId] = useState(record.flow_id);
  const flows = useFlowOptions(["web"]);
  return (
    <FormDialog
      title={record.id ? `Link "${record.key}"` : "New link"}
      saveLabel={record.id ? "Save" : "Create"}
      check={() => keyProblem(key) || (flowId ? "" : "Choose the web flow the link serves")}
      save={() => saveRecord(LIST, record, { ...withoutFlow(record), key, flow_id: flowId })}
      onClose={onClose}
    >
      <TextField label="Key" value={key} onChange={setKey} hint="Letters, digits, _ and -; the link answers at /l/<key>" />
      <SelectField label="Flow" value={flowId} onChange={setFlowId} options={flows.options} hint="Web flows only" />
      <ErrorText text={flows.error} />
    </FormDialog>
  );
}

// Columns shared with the webhook list: key, target flow, its state, address.
export function keyColumns<T extends LinkRecord>(info: ServerInfo | null, kind: "w" | "l"): Column<T>[] {
  return [
    { label: "Key", value: (r) => r.key },
    {
      label: "Flow",
      value: (r) => r.flow?.name ?? "",
      render: (r) => (r.flow?.id ? <a href={href("flows", r.flow.id, "view")}>{r.flow.name}</a> : ""),
    },
    { label: "Flow active", value: (r) => (r.flow?.active ? "yes" : "no") },
    {
      label: "Address",
      value: (r) => addressesOf(info, kind, r.key).join(" "),
      render: (r) =>
        addressesOf(info, kind, r.key).map((url) => (
          <span key={url} className="address">
            <code>{url}</code> <CopyButton text={url} />
          </span>
        )),
    },
  ];
}

export default function Links() {
  const { info } = useSession();
  return (
    <RecordScreen<LinkRecord>
      title="Links"
      noun="link"
      lists={[{ path: LIST }]}
      itemPath={LIST}
      columns={keyColumns(info, "l")}
      fresh={() => ({ key: "", flow_id: "" })}
      Form={LinkForm}
      name={(l) => l.key}
      about={<p>A link serves a web flow as a page under /l/ and its key.</p>}
    />
  );
}
