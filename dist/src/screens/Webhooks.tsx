// Webhooks: a key under "/w/" that runs a task or graph flow. The token is
// never shown; the list says whether there is one.

import { useState } from "react";
import { keyProblem, randomToken, tokenProblem, withoutFlow } from "../checks";
import { useFlowOptions } from "../flows";
import { RecordScreen, saveRecord } from "../records";
import type { FormProps } from "../records";
import { useSession } from "../session";
import type { WebhookRecord } from "../types";
import { ErrorText, FormDialog, SelectField, TextField } from "../ui";
import { keyColumns } from "./Links";

const LIST = "/api/admin/webhooks";

const OUTPUTS = [
  { value: "flow", text: "The flow's output" },
  // The call still waits for the flow to end, then answers its status.
  { value: "none", text: "An empty body, once the flow has run" },
];

type TokenChoice = "none" | "keep" | "new";

export function WebhookForm({ record, onClose }: FormProps<WebhookRecord>) {
  const hadToken = !!record.auth_token;
  const [key, setKey] = useState(record.key);
  const [flowId, setFlowId] = useState(record.flow_id);
  const [output, setOutput] = useState(record.output || "flow");
  const [choice, setChoice] = useState<TokenChoice>(hadToken ? "keep" : "none");
  const [token, setToken] = useState("");
  const flows = useFlowOptions(["task", "graph"]);
  const choices = [
    { value: "none", text: "No token: anyone may call it" },
    ...(hadToken ? [{ value: "keep", text: "Keep the current token" }] : []),
    { value: "new", text: hadToken ? "Set a new token" : "Require a token" },
  ];
  const authToken = choice === "none" ? null : choice === "keep" ? record.auth_token : token;
  return (
    <FormDialog
      title={record.id ? `Webhook "${record.key}"` : "New webhook"}
      saveLabel={record.id ? "Save" : "Create"}
      check={() =>
        keyProblem(key) ||
        (flowId ? "" : "Choose the flow the webhook runs") ||
        (choice === "new" ? tokenProblem(token) : "")
      }
      save={() =>
        saveRecord(LIST, record, { ...withoutFlow(record), key, flow_id: flowId, output, auth_token: authToken })
      }
      onClose={onClose}
    >
      <TextField label="Key" value={key} onChange={setKey} hint="Letters, digits, _ and -; the webhook answers at /w/<key>" />
      <SelectField label="Flow" value={flowId} onChange={setFlowId} options={flows.options} hint="Task and graph flows" />
      <ErrorText text={flows.error} />
      <SelectField label="Answer" value={output} onChange={setOutput} options={OUTPUTS} />
      <SelectField label="Token" value={choice} onChange={(v) => setChoice(v as TokenChoice)} options={choices} />
      {choice === "new" && (
        <div className="inline">
          <TextField
            label="New token"
            value={token}
            onChange={setToken}
            hint="At least 16 characters; callers send it as a bearer token or ?auth_token="
          />
          <button type="button" className="small" onClick={() => setToken(randomToken())}>
            Generate
          </button>
        </div>
      )}
    </FormDialog>
  );
}

export default function Webhooks() {
  const { info } = useSession();
  return (
    <RecordScreen<WebhookRecord>
      title="Webhooks"
      noun="webhook"
      lists={[{ path: LIST }]}
      itemPath={LIST}
      columns={[
        ...keyColumns<WebhookRecord>(info, "w"),
        { label: "Answer", value: (w) => w.output },
        { label: "Token", value: (w) => (w.auth_token ? "present" : "absent") },
      ]}
      fresh={() => ({ key: "", flow_id: "", output: "flow", auth_token: null })}
      Form={WebhookForm}
      name={(w) => w.key}
      about={<p>A webhook runs a task or graph flow when its address under /w/ is called.</p>}
    />
  );
}
