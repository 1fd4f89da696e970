// Schedule triggers: recurring ones (a cron expression or an interval) and
// once-off ones (run once, within a time window).

import { useState } from "react";
import { withoutFlow } from "../checks";
import { nextRun } from "../next_run";
import { RecordScreen, saveRecord } from "../records";
import type { FormProps } from "../records";
import { flowColumn, runColumns, TriggerFields, triggerProblem } from "../triggers";
import type { ScheduleRecord } from "../types";
import { CheckField, formatTime, FormDialog, TextField } from "../ui";

const PATH = "/api/admin/schedule";

// An RFC 3339 time as the value of a datetime-local input, and back.
function toLocalInput(ts: string | null): string {
  if (!ts) return "";
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return "";
  const local = new Date(d.getTime() - d.getTimezoneOffset() * 60_000);
  return local.toISOString().slice(0, 16);
}

function fromLocalInput(v: string): string | null {
  if (!v) return null;
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

function ScheduleForm({ record, onClose }: FormProps<ScheduleRecord>) {
  const [t, setT] = useState(record);
  const [input, setInput] = useState(JSON.stringify(record.flow_input ?? {}, null, 2));
  const set = (patch: Partial<ScheduleRecord>) => setT((old) => ({ ...old, ...patch }));
  const inputProblem = () => {
    if (record.id) return "";
    try {
      JSON.parse(input);
      return "";
    } catch {
      return "The flow input is no JSON";
    }
  };
  return (
    <FormDialog
      title={record.id ? `Schedule "${record.name}"` : "New schedule"}
      saveLabel={record.id ? "Save" : "Create"}
      check={() => triggerProblem(t) || (t.once || t.cron ? "" : "A recurring schedule needs a cron expression") || inputProblem()}
      save={() =>
        saveRecord(PATH, record, {
          ...withoutFlow(t),
          cron: t.cron ? t.cron : null,
          ...(record.id ? {} : { flow_input: JSON.parse(input) }),
        })
      }
      onClose={onClose}
    >
      <TriggerFields value={t} set={set}>
        <TextField
          label="Cron"
          value={t.cron ?? ""}
          onChange={(cron) => set({ cron })}
          hint='Five fields ("0 7 * * 1-5") or an interval ("@every 15m"); empty for a once-off run'
        />
        <CheckField label="Once-off (runs one time)" value={t.once} onChange={(once) => set({ once })} />
        <TextField
          label="Run after"
          type="datetime-local"
          value={toLocalInput(t.run_after_ts)}
          onChange={(v) => set({ run_after_ts: fromLocalInput(v) })}
        />
        <TextField
          label="Run before"
          type="datetime-local"
          value={toLocalInput(t.run_before_ts)}
          onChange={(v) => set({ run_before_ts: fromLocalInput(v) })}
        />
        {!record.id && <TextField label="Flow input (JSON)" value={input} onChange={setInput} multiline />}
      </TriggerFields>
    </FormDialog>
  );
}

export default function Schedules() {
  return (
    <RecordScreen<ScheduleRecord>
      title="Schedules"
      noun="schedule"
      lists={[
        { path: `${PATH}/cron`, title: "Recurring" },
        { path: `${PATH}/once`, title: "Once-off" },
      ]}
      itemPath={PATH}
      columns={[
        { label: "Name", value: (t) => t.name },
        { label: "Cron", value: (t) => t.cron ?? "" },
        flowColumn<ScheduleRecord>(),
        { label: "Next run", value: (t) => nextRun(t, new Date())?.toISOString() ?? "", render: (t) => formatTime(nextRun(t, new Date())?.toISOString()) },
        ...runColumns<ScheduleRecord>(),
      ]}
      fresh={() => ({
        name: "",
        description: "",
        active: true,
        flow_id: "",
        cron: "",
        once: false,
        run_after_ts: null,
        run_before_ts: null,
        event_retention: null,
        disable_ok_events: false,
        disable_error_events: false,
      })}
      Form={ScheduleForm}
      name={(t) => t.name}
      about={<p>A schedule runs a task or graph flow at set times, or once within a time window.</p>}
    />
  );
}
