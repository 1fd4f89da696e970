// Server variables that flows read. A secret's value comes masked; sending
// the mask back keeps the stored value.

import { useState } from "react";
import { variableKeyProblem } from "../checks";
import { RecordScreen, saveRecord } from "../records";
import type { FormProps } from "../records";
import type { VariableRecord } from "../types";
import { CheckField, FormDialog, TextField } from "../ui";

const LIST = "/api/admin/vars";
export const MASK = "*******";

function VariableForm({ record, onClose }: FormProps<VariableRecord>) {
  const [key, setKey] = useState(record.key);
  const [value, setValue] = useState(record.value);
  const [secret, setSecret] = useState(record.is_secret);
  const [description, setDescription] = useState(record.description);
  const flagChanged = !!record.id && secret !== record.is_secret;
  return (
    <FormDialog
      title={record.id ? `Variable "${record.key}"` : "New variable"}
      saveLabel={record.id ? "Save" : "Create"}
      check={() => (key ? variableKeyProblem(key) : "The variable needs a key")}
      save={() => saveRecord(LIST, record, { ...record, key, value, is_secret: secret, description })}
      onClose={onClose}
    >
      <TextField label="Key" value={key} onChange={setKey} hint="Letters, digits, _ and -" />
      <TextField
        label="Value"
        value={value}
        onChange={setValue}
        multiline
        hint={
          flagChanged
            ? "The secret flag changes: the stored value is kept this time"
            : record.is_secret
              ? `Leave ${MASK} to keep the stored secret`
              : undefined
        }
      />
      <CheckField label="Secret (the value is never shown again)" value={secret} onChange={setSecret} />
      <TextField label="Description" value={description} onChange={setDescription} />
    </FormDialog>
  );
}

export default function Variables() {
  return (
    <RecordScreen<VariableRecord>
      title="Variables"
      noun="variable"
      lists={[{ path: LIST }]}
      itemPath={LIST}
      columns={[
        { label: "Key", value: (v) => v.key },
        { label: "Value", value: (v) => v.value, render: (v) => <code>{v.value}</code> },
        { label: "Secret", value: (v) => (v.is_secret ? "yes" : "no") },
        { label: "Description", value: (v) => v.description },
      ]}
      fresh={() => ({ key: "", value: "", is_secret: false, description: "" })}
      Form={VariableForm}
      name={(v) => v.key}
      about={<p>Variables hold settings and secrets that flows read by key.</p>}
    />
  );
}
