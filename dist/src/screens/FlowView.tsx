// One flow, read only: its record and its definition as JSON.

import { RecordView } from "../records";
import { href } from "../router";
import type { FlowRecord } from "../types";
import { Facts, formatTime, JsonText } from "../ui";

export default function FlowView({ id }: { id: string }) {
  return (
    <RecordView<FlowRecord>
      path={`/api/admin/flow/${encodeURIComponent(id)}`}
      back={{ href: href("flows"), label: "Flows" }}
      title={(f) => f.name}
    >
      {(f) => (
        <>
          <Facts
            rows={[
              ["Mode", f.mode],
              ["Revision", `${f.revision}${f.active ? ` (active: ${f.active_revision ?? ""})` : " (not active)"}`],
              ["Description", f.description],
              ["Tags", (f.tags ?? []).join(", ")],
              ["Updated", formatTime(f.updated_at)],
            ]}
          />
          <h2>Definition</h2>
          <p className="muted">The flow editor comes later; this is the saved definition, read only.</p>
          <JsonText value={f.definition} label="Flow definition" />
        </>
      )}
    </RecordView>
  );
}
