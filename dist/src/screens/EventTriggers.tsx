// Event triggers: run a flow for every event of a type.

import { useState } from "react";
import { withoutFlow } from "../checks";
import { RecordScreen, saveRecord } from "../records";
import type { FormProps } from "../records";
import { flowColumn, runColumns, TriggerFields, triggerProblem } from "../triggers";
import type { EventTriggerRecord } from "../types";
import { FormDialog, TextField } from "../ui";

const LIST = "/api/admin/events/trigger";

function EventTriggerForm({ record, onClose }: FormProps<EventTriggerRecord>) {
  const [t, setT] = useState(record);
  const [priority, setPriority] = useState(String(record.priority));
  const set = (patch: Partial<EventTriggerRecord>) => setT((old) => ({ ...old, ...patch }));
  return (
    <FormDialog
      title={record.id ? `Event trigger "${record.name}"` : "New event trigger"}
      saveLabel={record.id ? "Save" : "Create"}
      check={() =>
        triggerProblem(t) ||
        (t.event_type.trim() ? "" : "Name the event type") ||
        (/^-?\d+$/.test(priority) && Math.abs(Number(priority)) <= 1000 ? "" : "The priority is a whole number from -1000 to 1000")
      }
      save={() => saveRecord(LIST, record, { ...withoutFlow(t), priority: Number(priority) })}
      onClose={onClose}
    >
      <TriggerFields value={t} set={set}>
        <TextField label="Event type" value={t.event_type} onChange={(event_type) => set({ event_type })} />
        <TextField label="Priority" value={priority} onChange={setPriority} hint="-1000 to 1000; higher runs first" />
      </TriggerFields>
    </FormDialog>
  );
}

export default function EventTriggers() {
  return (
    <RecordScreen<EventTriggerRecord>
      title="Event triggers"
      noun="event trigger"
      lists={[{ path: LIST }]}
      itemPath={LIST}
      columns={[
        { label: "Name", value: (t) => t.name },
        { label: "Event type", value: (t) => t.event_type },
        { label: "Priority", value: (t) => t.priority },
        flowColumn<EventTriggerRecord>(),
        ...runColumns<EventTriggerRecord>(),
      ]}
      fresh={() => ({
        name: "",
        description: "",
        active: true,
        event_type: "",
        priority: 0,
        flow_id: "",
        event_retention: null,
        disable_ok_events: false,
        disable_error_events: false,
      })}
      Form={EventTriggerForm}
      name={(t) => t.name}
      about={<p>An event trigger runs a flow for each event of a type, such as one that a flow raises.</p>}
    />
  );
}
