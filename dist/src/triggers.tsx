// Form parts and columns shared by schedule and event triggers: the target
// flow (task or graph), the result-event settings, the last run.

import type { ReactNode } from "react";
import { useFlowOptions } from "./flows";
import { href } from "./router";
import type { EventTriggerRecord, ScheduleRecord } from "./types";
import { CheckField, ErrorText, formatTime, SelectField, TextField } from "./ui";
import type { Column } from "./ui";

type Trigger = EventTriggerRecord | ScheduleRecord;

export function TriggerFields<T extends Trigger>({
  value,
  set,
  children,
}: {
  value: T;
  set: (patch: Partial<T>) => void;
  children?: ReactNode;
}) {
  const flows = useFlowOptions(["task", "graph"]);
  return (
    <>
      <TextField label="Name" value={value.name} onChange={(name) => set({ name } as Partial<T>)} />
      <TextField
        label="Description"
        value={value.description}
        onChange={(description) => set({ description } as Partial<T>)}
      />
      <SelectField
        label="Flow"
        value={value.flow_id}
        onChange={(flow_id) => set({ flow_id } as Partial<T>)}
        options={flows.options}
        hint="Task and graph flows"
      />
      <ErrorText text={flows.error} />
      {children}
      <CheckField label="Active" value={value.active} onChange={(active) => set({ active } as Partial<T>)} />
      <TextField
        label="Keep result events for"
        value={value.event_retention ?? ""}
        onChange={(v) => set({ event_retention: v === "" ? null : v } as Partial<T>)}
        hint="A duration such as 24h; empty keeps them as long as the server's setting says"
      />
      <CheckField
        label="Store no events for runs that succeed"
        value={value.disable_ok_events}
        onChange={(disable_ok_events) => set({ disable_ok_events } as Partial<T>)}
      />
      <CheckField
        label="Store no events for runs that fail"
        value={value.disable_error_events}
        onChange={(disable_error_events) => set({ disable_error_events } as Partial<T>)}
      />
    </>
  );
}

export function triggerProblem(t: Trigger): string {
  if (!t.name.trim()) return "The trigger needs a name";
  return t.flow_id ? "" : "Choose the flow the trigger runs";
}

export function flowColumn<T extends Trigger>(): Column<T> {
  return {
    label: "Flow",
    value: (t) => t.flow?.name ?? "",
    render: (t) => (t.flow?.id ? <a href={href("flows", t.flow.id, "view")}>{t.flow.name}</a> : ""),
  };
}

export function runColumns<T extends Trigger>(): Column<T>[] {
  return [
    { label: "Active", value: (t) => (t.active ? "yes" : "no") },
    { label: "Last run", value: (t) => t.ts_last_run ?? "", render: (t) => formatTime(t.ts_last_run) },
    { label: "Last error", value: (t) => t.last_run_error ?? "" },
  ];
}
