// One recorded run: its facts, the definition of the revision that ran with
// the failing node marked, its input, output, statistics and trace (a trace
// entry selects the node it reached), a note when recorded data was cut, and
// "Open as test run", which opens the flow's editor with the run's input in
// its test panel.

import { lazy, Suspense, useMemo, useState } from "react";
import { normalise } from "../editor/definition";
import { nodeName, RunStats, RunTrace } from "../editor/RunTrace";
import { openTestWith } from "../editor/test_input";
import { go, href } from "../router";
import { durationText, failedNode, isCut, recordedData, runPath, sourceText, statusText, whyNoTestRun } from "../runs";
import type { RunDetail, RunRecord } from "../runs";
import { ErrorText, Facts, formatTime, JsonText, Loading, useLoad } from "../ui";
import "../runs.css";

const DefinitionView = lazy(() => import("../editor/DefinitionView"));

type Heading = "h1" | "h2" | "h3";

// A run's status in words, coloured.
export function RunStatus({ run }: { run: RunRecord }) {
  return <span className={`run-status run-${run.status}`}>{statusText(run.status)}</span>;
}

// One recorded value of the run, shown as `value`; `kept` is what the record
// holds (null when the run kept none).
function Data({ run, kept, value, label, heading: H }: { run: RunDetail; kept: unknown; value: unknown; label: string; heading: Heading }) {
  return (
    <section aria-label={label}>
      <H>{label}</H>
      {kept === null || kept === undefined ? (
        <p className="muted">Not recorded.</p>
      ) : isCut(run, value) ? (
        <>
          <p className="muted">Cut: the first bytes of what the run had.</p>
          <pre className="json" aria-label={label} tabIndex={0}>
            {value as string}
          </pre>
        </>
      ) : (
        <JsonText value={value} label={label} />
      )}
    </section>
  );
}

function Run({ run, back, nested }: { run: RunDetail; back: { href: string; label: string }; nested: boolean }) {
  const def = useMemo(() => (run.definition ? normalise(run.definition) : null), [run.definition]);
  const failed = failedNode(run, def);
  const marked = useMemo(() => new Set(failed ? [failed] : []), [failed]);
  const [selected, setSelected] = useState("");
  const noTest = whyNoTestRun(run, def);
  const [H, H2]: Heading[] = nested ? ["h2", "h3"] : ["h1", "h2"];
  const revision = run.revision === null ? "" : String(run.revision);
  return (
    <div className="run-page">
      <p>
        <a href={back.href}>← {back.label}</a>
      </p>
      <div className="page-header">
        <H>
          Run of {run.flow_name ?? run.flow_id} <RunStatus run={run} />
        </H>
        <div className="page-actions">
          <button
            type="button"
            className="primary"
            disabled={!!noTest}
            aria-describedby={noTest ? "no-test-run" : undefined}
            onClick={() => {
              openTestWith(run.flow_id, JSON.stringify(recordedData(run.input), null, 2));
              go("flows", run.flow_id, "view");
            }}
          >
            Open as test run
          </button>
        </div>
      </div>
      {noTest && (
        <p id="no-test-run" className="muted">
          {noTest}
        </p>
      )}
      {run.data_cut && (
        <p className="run-cut" role="note">
          Some of this run's data was larger than the history keeps (64 KiB): a cut value shows its first bytes as text.
        </p>
      )}
      <Facts
        rows={[
          ["Flow", <a href={href("flows", run.flow_id, "view")}>{run.flow_name ?? run.flow_id}</a>],
          ["Revision", revision],
          ["Source", sourceText(run)],
          ...(run.event_id ? [["Event", run.event_id] as [string, string]] : []),
          ["Started", formatTime(run.started_at)],
          ["Duration", durationText(run.duration_ms)],
          ["HTTP status", run.http_status === null ? "" : String(run.http_status)],
          ["Status message", run.status_message ?? ""],
          ["Failed at", failed ? (def ? nodeName(def, failed) : failed) : ""],
        ]}
      />
      <ErrorText text={run.error ?? ""} />
      <section aria-label="Definition that ran">
        <H2>Revision {revision} as it ran</H2>
        {def ? (
          <div className="run-definition">
            <Suspense fallback={<Loading />}>
              <DefinitionView def={def} marked={marked} selected={selected} onSelect={setSelected} />
            </Suspense>
          </div>
        ) : (
          <p className="muted">The definition of this revision is no longer kept.</p>
        )}
      </section>
      <div className="run-data">
        <Data run={run} kept={run.input} value={recordedData(run.input)} label="Input" heading={H2} />
        <Data run={run} kept={run.output} value={recordedData(run.output)} label="Output" heading={H2} />
      </div>
      <H2>Statistics</H2>
      {run.stats ? <RunStats stats={run.stats} /> : <p className="muted">Not recorded.</p>}
      <H2>Trace</H2>
      {run.trace === null ? (
        <p className="muted">Not recorded.</p>
      ) : run.trace.length === 0 ? (
        <p className="muted">The trace is empty.</p>
      ) : isCut(run, run.trace) ? (
        <pre className="json" aria-label="Trace" tabIndex={0}>
          {run.trace as unknown as string}
        </pre>
      ) : (
        <RunTrace def={def ?? normalise(null)} trace={run.trace} onSelect={(s) => setSelected(s.kind === "node" ? s.id : "")} />
      )}
    </div>
  );
}

// The run `id`, with a link back to the list it was opened from; `nested`
// when it shows under a heading of its own (a flow's "Runs" tab).
export default function RunPage({ id, back, nested = false }: { id: string; back: { href: string; label: string }; nested?: boolean }) {
  const run = useLoad<RunDetail>(runPath(id));
  if (run.loading && !run.data) return <Loading />;
  if (!run.data) {
    return (
      <>
        <p>
          <a href={back.href}>← {back.label}</a>
        </p>
        <ErrorText text={run.error} />
      </>
    );
  }
  return <Run run={run.data} back={back} nested={nested} />;
}
