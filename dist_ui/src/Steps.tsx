// A "steps" element: runs the flow's steps, one request per visitor action.

import { useCallback, useEffect, useRef, useState } from "react";
import { Block } from "./Blocks";
import {
  GENERIC_ERROR,
  blockSatisfied,
  buildFirstStepRequest,
  buildStepRequest,
  collectContext,
  currentPage,
  postStep,
} from "./request";
import { safeUrl } from "./safe_url";
import type { Brand, Json, JsonObject, WebInput, WebOutput } from "./types";

export interface StepsProps {
  linkKey: string;
  startStepId?: string;
  onBrand: (brand: Brand | undefined) => void;
}

// Leaves the page for `url` (kept apart so tests can watch it).
export const navigation = {
  go(url: string) {
    window.location.assign(url);
  },
};

export function Steps({ linkKey, startStepId, onBrand }: StepsProps) {
  const [answer, setAnswer] = useState<WebOutput | null>(null);
  const [values, setValues] = useState<JsonObject>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [incomplete, setIncomplete] = useState(false);
  const formRef = useRef<HTMLFormElement>(null);

  const send = useCallback(
    async (body: WebInput, action?: "next" | "back") => {
      setBusy(true);
      try {
        const out = await postStep(linkKey, window.location.search, body);
        if (out.error) {
          setError(out.error);
          return;
        }
        onBrand(out.brn);
        // Next served the same step again: a required value is missing.
        setIncomplete(
          action === "next" &&
            out.step_id === body.step_id &&
            !out.redirect &&
            (out.blocks ?? []).some((b) => !blockSatisfied(b, body.ctx ?? {})),
        );
        setValues({});
        setAnswer(out);
        if (out.redirect && out.immediate) {
          const target = safeUrl(out.redirect, window.location.href);
          if (target) navigation.go(target);
        }
      } catch {
        setError(GENERIC_ERROR);
      } finally {
        setBusy(false);
      }
    },
    [linkKey, onBrand],
  );

  useEffect(() => {
    void send(buildFirstStepRequest(currentPage(), new Date(), startStepId));
  }, [send, startStepId]);

  // Focus the first input of each new step, else the step itself, so keyboard
  // and screen-reader users start where the page changed.
  useEffect(() => {
    const form = formRef.current;
    if (!answer || !form) return;
    const first = form.querySelector<HTMLElement>(
      incomplete ? "[aria-invalid=true] input, [aria-invalid=true]" : "input, select, textarea",
    );
    (first ?? form).focus();
  }, [answer, incomplete]);

  if (error !== null) {
    return (
      <div className="q-card q-error" role="alert">
        <p>{error}</p>
      </div>
    );
  }
  if (!answer) {
    return (
      <div className="q-card q-loading" aria-busy="true">
        <div className="q-spinner" aria-hidden="true" />
        <span className="q-sr">Loading</span>
      </div>
    );
  }

  const ctx = collectContext(answer, values);
  const change = (key: string, value: Json) => setValues((v) => ({ ...v, [key]: value }));
  const act = (action: "next" | "back") => {
    if (busy) return;
    void send(buildStepRequest(currentPage(), new Date(), answer, values, action), action);
  };
  const progress =
    answer.progress_enabled &&
    typeof answer.progress_value === "number" &&
    answer.progress_value >= 0 &&
    answer.progress_value <= 100
      ? answer.progress_value
      : null;
  const redirect = answer.redirect ? safeUrl(answer.redirect, window.location.href) : null;

  return (
    <form
      ref={formRef}
      className="q-card q-step"
      tabIndex={-1}
      aria-busy={busy}
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (answer.next && !answer.redirect) act("next");
      }}
    >
      {progress !== null && (
        <div
          className="q-progress"
          role="progressbar"
          aria-label="Progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={progress}
        >
          <div className="q-progress-bar" style={{ width: `${progress}%` }} />
        </div>
      )}
      {answer.redirect ? (
        <div className="q-redirect" role="status">
          <p>You are being redirected.</p>
          {redirect ? (
            <p>
              <a className="q-button q-primary" href={redirect}>
                Continue
              </a>
            </p>
          ) : (
            <p>The address of the next page cannot be opened.</p>
          )}
        </div>
      ) : (
        <div className="q-blocks">
          {(answer.blocks ?? []).map((b, i) => (
            <Block
              key={`${answer.step_id ?? ""}/${b.id || i}`}
              block={b}
              value={b.key ? ctx[b.key] : undefined}
              invalid={incomplete && !blockSatisfied(b, ctx)}
              onChange={change}
            />
          ))}
        </div>
      )}
      {incomplete && (
        <p className="q-notice" role="alert">
          Please complete the required fields.
        </p>
      )}
      {(answer.back || (answer.next && !answer.redirect)) && (
        <div className="q-actions">
          {answer.back && (
            <button type="button" className="q-button" disabled={busy} onClick={() => act("back")}>
              {answer.back_label || "Back"}
            </button>
          )}
          {answer.next && !answer.redirect && (
            <button type="submit" className="q-button q-primary" disabled={busy}>
              {answer.next_label || "Next"}
            </button>
          )}
        </div>
      )}
    </form>
  );
}
