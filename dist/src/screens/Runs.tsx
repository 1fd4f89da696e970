// The recorded runs of live flows, newest first, 50 a page: filtered by flow,
// status, source and the time they started; each opens its run's page. The
// list of all flows is the "Runs" section; a flow's editor shows the same
// list for that flow alone in its "Runs" tab.

import { useState } from "react";
import { useFlowOptions } from "../flows";
import { href } from "../router";
import { durationText, NO_FILTERS, RUNS_PAGE_SIZE, runsPath, SOURCE_OPTIONS, sourceText, STATUS_OPTIONS } from "../runs";
import type { RunFilters, RunPage as RunPageData, RunRecord } from "../runs";
import { DataTable, ErrorText, formatTime, Loading, PageHeader, Pager, SelectField, TextField, useLoad } from "../ui";
import type { Column } from "../ui";
import RunPage, { RunStatus } from "./RunPage";
import "../runs.css";

// The filters and page each list was left at, so that coming back from a
// run finds the list as it was.
const kept = new Map<string, { filters: RunFilters; page: number }>();

function columns(flowId: string | undefined, runHref: (r: RunRecord) => string): Column<RunRecord>[] {
  const list: Column<RunRecord>[] = [
    { label: "Status", value: (r) => r.status, render: (r) => <RunStatus run={r} /> },
    { label: "Flow", value: (r) => r.flow_name ?? r.flow_id, render: (r) => <a href={href("flows", r.flow_id, "view")}>{r.flow_name ?? r.flow_id}</a> },
    { label: "Source", value: sourceText },
    { label: "Started", value: (r) => r.started_at, render: (r) => <a href={runHref(r)}>{formatTime(r.started_at)}</a> },
    { label: "Duration", value: (r) => r.duration_ms ?? -1, render: (r) => durationText(r.duration_ms) },
    { label: "HTTP status", value: (r) => r.http_status ?? "" },
  ];
  return flowId ? list.filter((c) => c.label !== "Flow") : list;
}

// The runs of the flow `flowId`, or of all flows (with a flow filter) when
// it is absent.
export function RunList({ flowId, runHref }: { flowId?: string; runHref: (r: RunRecord) => string }) {
  const key = flowId ?? "";
  const [state, setState] = useState(() => kept.get(key) ?? { filters: { ...NO_FILTERS, flow: key }, page: 1 });
  const { filters, page } = state;
  const keep = (next: typeof state) => {
    kept.set(key, next);
    setState(next);
  };
  const filter = (change: Partial<RunFilters>) => keep({ filters: { ...filters, ...change }, page: 1 });
  const flows = useFlowOptions(["task", "graph", "web"]);
  const runs = useLoad<RunPageData>(runsPath(filters, page));
  const total = runs.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / RUNS_PAGE_SIZE));
  const filtered = Object.entries(filters).some(([k, v]) => v !== "" && !(k === "flow" && flowId));
  return (
    <section aria-label="Runs" className="run-list">
      <div className="filters">
        {!flowId && (
          <SelectField label="Flow" value={filters.flow} onChange={(flow) => filter({ flow })} options={[{ value: "", text: "All flows" }, ...flows.options.slice(1)]} />
        )}
        <SelectField label="Status" value={filters.status} onChange={(v) => filter({ status: v as RunFilters["status"] })} options={STATUS_OPTIONS} />
        <SelectField label="Source" value={filters.source} onChange={(v) => filter({ source: v as RunFilters["source"] })} options={SOURCE_OPTIONS} />
        <TextField label="Started from" type="datetime-local" value={filters.from} onChange={(from) => filter({ from })} />
        <TextField label="Started until" type="datetime-local" value={filters.to} onChange={(to) => filter({ to })} />
        {filtered && (
          <button type="button" onClick={() => keep({ filters: { ...NO_FILTERS, flow: key }, page: 1 })}>
            Clear filters
          </button>
        )}
        <button type="button" onClick={runs.reload} disabled={runs.loading}>
          Refresh
        </button>
      </div>
      <ErrorText text={runs.error || flows.error} />
      {runs.loading && !runs.data ? (
        <Loading />
      ) : (
        !runs.error && (
          <>
            <DataTable
              caption="Runs, newest first"
              filter={false}
              columns={columns(flowId, runHref)}
              rows={runs.data?.data ?? []}
              rowKey={(r) => r.id}
              empty={
                filtered ? (
                  <p>No runs match the filters.</p>
                ) : (
                  <p>
                    No runs are recorded yet. Every run started by a webhook, a link, a schedule or an event trigger is listed here, with
                    its input, output and trace as the flow's "Run history" setting chooses.
                  </p>
                )
              }
            />
            {total > 0 && <Pager page={page} hasNext={page < pages} onPage={(p) => keep({ filters, page: p })} summary={`Page ${page} of ${pages} (${total} runs)`} />}
          </>
        )
      )}
    </section>
  );
}

export default function Runs({ args }: { args: string[] }) {
  if (args[0]) return <RunPage id={args[0]} back={{ href: href("runs"), label: "Runs" }} />;
  return (
    <>
      <PageHeader title="Runs" />
      <RunList runHref={(r) => href("runs", r.id)} />
    </>
  );
}
