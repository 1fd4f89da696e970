// Stored events: the types with their counts, the list 30 at a time with
// kind and type filters, and one event with its data.

import { useState } from "react";
import { query } from "../api";
import { RecordView } from "../records";
import { go, href } from "../router";
import type { EventPage, EventRecord, EventTypeCount } from "../types";
import { DataTable, ErrorText, Facts, formatTime, JsonText, Loading, PageHeader, Pager, SelectField, useLoad } from "../ui";
import type { Column } from "../ui";

const PATH = "/api/admin/events";
const PAGE_SIZE = 30;

const KINDS = [
  { value: "", text: "All kinds" },
  { value: "sys", text: "System (sys)" },
  { value: "usr", text: "User (usr)" },
];

const COLUMNS: Column<EventRecord>[] = [
  { label: "Time", value: (e) => e.ts, render: (e) => <a href={href("events", e.id)}>{formatTime(e.ts)}</a> },
  { label: "Kind", value: (e) => e.kind },
  { label: "Type", value: (e) => e.type },
  { label: "Source", value: (e) => e.src },
  { label: "Handled", value: (e) => (e.handled ? "yes" : "no") },
];

function EventList() {
  const [kind, setKind] = useState("");
  const [type, setType] = useState("");
  const [page, setPage] = useState(1);
  const types = useLoad<EventTypeCount[]>(`${PATH}/types`);
  const events = useLoad<EventPage>(PATH + query({ page, limit: PAGE_SIZE, kind, type }));
  const total = events.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const typeOptions = [
    { value: "", text: "All types" },
    ...[...new Set((types.data ?? []).map((t) => t.event_type))].map((t) => ({ value: t, text: t })),
  ];
  return (
    <>
      <PageHeader title="Events" />
      <section aria-labelledby="event-types">
        <h2 id="event-types">Types</h2>
        <ErrorText text={types.error} />
        <DataTable
          caption="Event types"
          filter={false}
          columns={[
            { label: "Kind", value: (t: EventTypeCount) => t.kind },
            {
              label: "Type",
              value: (t: EventTypeCount) => t.event_type,
              render: (t: EventTypeCount) => (
                <button
                  type="button"
                  className="link"
                  onClick={() => {
                    setKind(t.kind);
                    setType(t.event_type);
                    setPage(1);
                  }}
                >
                  {t.event_type}
                </button>
              ),
            },
            { label: "Events", value: (t: EventTypeCount) => t.total },
          ]}
          rows={types.data ?? []}
          rowKey={(t) => `${t.kind} ${t.event_type}`}
          empty={<p>No events are stored. The server and flows raise events; they are kept here for a while.</p>}
        />
      </section>
      <section aria-labelledby="event-list">
        <h2 id="event-list">List</h2>
        <div className="filters">
          <SelectField
            label="Kind"
            value={kind}
            onChange={(v) => {
              setKind(v);
              setPage(1);
            }}
            options={KINDS}
          />
          <SelectField
            label="Type"
            value={type}
            onChange={(v) => {
              setType(v);
              setPage(1);
            }}
            options={typeOptions}
          />
        </div>
        <ErrorText text={events.error} />
        {events.loading && !events.data ? (
          <Loading />
        ) : (
          <>
            <DataTable
              caption="Events"
              filter={false}
              columns={COLUMNS}
              rows={events.data?.data ?? []}
              rowKey={(e) => e.id}
              empty={<p>No events match.</p>}
            />
            <Pager
              page={page}
              hasNext={page < pages}
              onPage={setPage}
              summary={`Page ${page} of ${pages} (${total} events)`}
            />
          </>
        )}
      </section>
    </>
  );
}

function OneEvent({ id }: { id: string }) {
  return (
    <RecordView<EventRecord>
      path={`${PATH}/${encodeURIComponent(id)}`}
      back={{ href: href("events"), label: "Events" }}
      title={(e) => e.type}
      remove={{
        what: (e) => `the event "${e.type}" of ${formatTime(e.ts)}`,
        path: (e) => `${PATH}/${e.id}`,
        done: () => go("events"),
        notice: "Event deleted",
      }}
    >
      {(e) => (
        <>
          <Facts
            rows={[
              ["Time", formatTime(e.ts)],
              ["Kind", e.kind],
              ["Source", e.src],
              ["Source id", e.src_id],
              ["Handled", e.handled ? "yes" : "no"],
              ["Persistent", e.persistent ? "yes" : "no"],
              ["Source flow", e.source_flow_id ? <a href={href("flows", e.source_flow_id, "view")}>{e.source_flow_id}</a> : ""],
              ["Origin flow", e.origin_flow_id ?? ""],
              ["Origin trigger", e.origin_trigger_id ?? ""],
              ["Removed after", formatTime(e.cleanup_at)],
            ]}
          />
          <h2>Data</h2>
          <JsonText value={e.data} label="Event data" />
        </>
      )}
    </RecordView>
  );
}

export default function Events({ args }: { args: string[] }) {
  return args[0] ? <OneEvent id={args[0]} /> : <EventList />;
}
