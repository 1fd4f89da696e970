// Which revision of the flow is saved and which one runs, in plain words, and
// for an active flow whose saved revision is newer than the live one the
// button that publishes it (the activate request of an active flow).

import { notify } from "../ui";
import type { FlowRecord } from "../types";

// "Revision 3 · live", "Revision 4 saved · revision 3 is live" or
// "Revision 3 · not active".
export function revisionText(r: FlowRecord): string {
  if (!r.active) return `Revision ${r.revision} · not active`;
  if (r.active_revision === r.revision) return `Revision ${r.revision} · live`;
  return `Revision ${r.revision} saved · revision ${r.active_revision ?? "?"} is live`;
}

export function newerThanLive(r: FlowRecord): boolean {
  return r.active && r.active_revision !== null && r.revision > r.active_revision;
}

export function PublishButton({ record, disabled, onPublish }: { record: FlowRecord; disabled: boolean; onPublish: () => Promise<boolean> }) {
  if (!newerThanLive(record)) return null;
  const revision = record.revision;
  return (
    <button type="button" className="primary" disabled={disabled} title={disabled ? "Save first" : undefined} onClick={() => onPublish().then((ok) => ok && notify(`Revision ${revision} is live`))}>
      Publish revision {revision}
    </button>
  );
}
