// The test-run panel: the input on the left; the output, status and
// statistics on the right; the trace below, each entry selecting the node it
// reached. Task and graph flows run once with the given input; a web flow
// runs page by page, each request built as the web-flow client builds it
// (with its "http_context"), the answered step drawn with the client's blocks.
// The panel comes into view when it opens; a run request from the page
// (Ctrl+Enter) runs it; the input is kept per flow (test_input), and the
// node a failed run names is reported to the editor and shown by the error.

import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { Block } from "../../../dist_ui/src/Blocks";
import { buildFirstStepRequest, buildInitRequest, buildStepRequest, collectContext, currentPage } from "../../../dist_ui/src/request";
import type { Json as UiJson, JsonObject, WebInput, WebOutput } from "../../../dist_ui/src/types";
import { request } from "../api";
import type { TraceEnvelope } from "../runs";
import { ErrorText, Loading } from "../ui";
import type { Definition } from "./definition";
import { jsonProblem } from "./nodespec";
import { nodeName, RunStats, RunTrace } from "./RunTrace";
import { runFailure } from "./run_failure";
import type { RunFailure } from "./run_failure";
import type { Selection } from "./selection";
import { keepInput, useFirstInput } from "./test_input";

const CodeEditor = lazy(() => import("./CodeEditor"));

export interface RunAnswer {
  error: string | null;
  trace: TraceEnvelope[] | null;
  output: TraceEnvelope | null;
  stats: Record<string, unknown> | null;
  status: string;
  status_message: string;
  status_http: string;
}

function Result({ def, answer, failed, onSelect }: { def: Definition; answer: RunAnswer; failed: RunFailure | null; onSelect: (s: Selection) => void }) {
  return (
    <div className="run-result">
      <dl className="facts" aria-label="Run status">
        <div>
          <dt>Status</dt>
          <dd>{answer.status}</dd>
        </div>
        {answer.status_message && (
          <div>
            <dt>Message</dt>
            <dd>{answer.status_message}</dd>
          </div>
        )}
        {answer.status_http && (
          <div>
            <dt>HTTP status</dt>
            <dd>{answer.status_http}</dd>
          </div>
        )}
      </dl>
      {failed && (
        <p className="run-failed error" role="alert">
          Failed at node{" "}
          <button type="button" className="link" onClick={() => onSelect({ kind: "node", id: failed.nodeId })}>
            {nodeName(def, failed.nodeId)}
          </button>
          {failed.message && `: ${failed.message}`}
        </p>
      )}
      <ErrorText text={answer.error ?? ""} />
      <h3>Output</h3>
      <pre className="json" aria-label="Output" tabIndex={0}>
        {JSON.stringify(answer.output?.data ?? null, null, 2)}
      </pre>
      <h3>Statistics</h3>
      <RunStats stats={answer.stats} />
      <h3>Trace</h3>
      <RunTrace def={def} trace={answer.trace ?? []} onSelect={onSelect} />
    </div>
  );
}

function post(def: Definition, data: unknown) {
  const mode = def.mode === "web" ? "web" : def.mode === "graph" ? "graph" : "task";
  const search = mode === "web" ? window.location.search : "";
  return request<RunAnswer>("POST", `/api/admin/flow/run/${mode}${search}`, { definition: def, data }, { bodyOnFailure: true });
}

// The page of a web test run: the answered step's blocks, Back and Next.
function WebPage({ out, onAct, busy }: { out: WebOutput; onAct: (values: JsonObject, action: "next" | "back") => void; busy: boolean }) {
  const [values, setValues] = useState<JsonObject>({});
  const ctx = collectContext(out, values);
  return (
    <form
      className="web-test-page q-card"
      aria-label={`Step ${out.step_id ?? ""}`}
      onSubmit={(e) => {
        e.preventDefault();
        onAct(values, "next");
      }}
    >
      <p className="muted">Step {out.step_id ?? "—"}</p>
      {out.redirect && <p>Redirect to {out.redirect}</p>}
      <div className="q-blocks">
        {(out.blocks ?? []).map((b, i) => (
          <Block key={b.id || i} block={b} value={b.key ? ctx[b.key] : undefined} invalid={false} onChange={(k: string, v: UiJson) => setValues((x) => ({ ...x, [k]: v }))} />
        ))}
      </div>
      <div className="q-actions">
        {out.back && (
          <button type="button" className="q-button" disabled={busy} onClick={() => onAct(values, "back")}>
            {out.back_label || "Back"}
          </button>
        )}
        {out.next && (
          <button type="submit" className="q-button q-primary" disabled={busy}>
            {out.next_label || "Next"}
          </button>
        )}
      </div>
    </form>
  );
}

export interface TestRunProps {
  flowId: string;
  def: Definition;
  // A new value asks for a run (0: none asked).
  runRequest: number;
  onSelect: (s: Selection) => void;
  // The node the last run failed at, or null.
  onFailure: (nodeId: string | null) => void;
  onClose: () => void;
}

export default function TestRun({ flowId, def, runRequest, onSelect, onFailure, onClose }: TestRunProps) {
  const first = useFirstInput(flowId);
  const [edited, setInput] = useState<string | null>(null);
  const input = edited ?? first;
  const [answer, setAnswer] = useState<RunAnswer | null>(null);
  const [failed, setFailed] = useState<RunFailure | null>(null);
  const [page, setPage] = useState<WebOutput | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const web = def.mode === "web";

  const run = async (data: unknown) => {
    setBusy(true);
    setError("");
    const a = await post(def, data);
    setBusy(false);
    // A run that failed answers 400 with the whole result.
    let failure: RunFailure | null;
    if ((a.ok || a.status === 400) && a.data && "trace" in a.data) {
      setAnswer(a.data);
      if (web) setPage((a.data.output?.data as WebOutput) ?? null);
      failure = runFailure(`${a.data.error ?? ""}\n${a.data.status_message ?? ""}`, a.data.trace ?? [], def);
    } else {
      setError(a.error);
      failure = runFailure(a.error, [], def);
    }
    setFailed(failure);
    onFailure(failure?.nodeId ?? null);
  };

  const runInput = () => {
    if (input === null || jsonProblem(input) || busy) return;
    keepInput(flowId, input);
    void run(input.trim() ? JSON.parse(input) : null);
  };

  const start = async () => {
    setPage(null);
    // The client's first two requests: the page's init, then its steps element.
    await run(buildInitRequest(currentPage(), new Date()));
    await run(buildFirstStepRequest(currentPage(), new Date()));
  };

  // The panel comes into view when it opens.
  const panel = useRef<HTMLElement>(null);
  useEffect(() => panel.current?.scrollIntoView({ block: "nearest" }), []);

  // A run asked for by the page, once the input is there.
  const taken = useRef(0);
  const ready = web || input !== null;
  useEffect(() => {
    if (!runRequest || runRequest === taken.current || !ready) return;
    taken.current = runRequest;
    if (web) void start();
    else runInput();
  });

  return (
    <section className="test-panel" aria-label="Test run" ref={panel}>
      <header>
        <h2>Test run</h2>
        <button type="button" className="small" onClick={onClose} aria-label="Close the test run">
          Close
        </button>
      </header>
      <div className="test-columns">
        <div className="test-input">
          {web ? (
            <>
              <p className="muted">The page runs step by step, as a visitor's browser would ask for it.</p>
              <button type="button" className="primary" disabled={busy} onClick={start}>
                {page ? "Start again" : "Start"}
              </button>
              {page && (
                <WebPage
                  key={`${page.step_id}/${page.si}/${answer?.output?.id}`}
                  out={page}
                  busy={busy}
                  onAct={(values, action) => void run(buildStepRequest(currentPage(), new Date(), page, values, action) as WebInput)}
                />
              )}
            </>
          ) : (
            <>
              <div className="field">
                <label htmlFor="test-input">Input (JSON)</label>
                {input === null ? (
                  <Loading />
                ) : (
                  <Suspense fallback={null}>
                    <CodeEditor id="test-input" label="Input (JSON)" language="json" value={input} onChange={setInput} />
                  </Suspense>
                )}
                {input !== null && jsonProblem(input) && <small className="error">{jsonProblem(input)}</small>}
              </div>
              <button type="button" className="primary" disabled={busy || input === null || !!jsonProblem(input)} onClick={runInput} title="Ctrl+Enter">
                {busy ? "Running…" : "Run"}
              </button>
            </>
          )}
          <ErrorText text={error} />
        </div>
        <div className="test-output">{answer ? <Result def={def} answer={answer} failed={failed} onSelect={onSelect} /> : <p className="muted">No run yet.</p>}</div>
      </div>
    </section>
  );
}
