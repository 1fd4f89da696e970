// The live preview of a web flow's step, drawn with the web-flow page's own
// modules (layout, blocks, brand, themes), so that it looks as the page will:
// the page settings' theme, the flow's layout around the steps element, the
// brand of the flow's brand node, and the step's blocks with its buttons.
// Expressions are shown as written; the test run fills them in.

import { useState } from "react";
import { Block } from "../../../dist_ui/src/Blocks";
import { BrandFooter, BrandHeader } from "../../../dist_ui/src/Brand";
import { Layout } from "../../../dist_ui/src/Layout";
import { layoutOf, themeOf } from "../../../dist_ui/src/layout_schema";
import type { Brand, JsonObject } from "../../../dist_ui/src/types";
import { byOrder } from "./definition";
import type { Definition, WebStep } from "./definition";

// The brand the page shows: the configuration of the flow's brand node.
function brandOf(def: Definition): Brand {
  const node = def.nodes.find((n) => n.type === "uibrand");
  const text = (k: string) => (typeof node?.config[k] === "string" ? (node.config[k] as string) : "");
  return node ? { name: text("name"), subname: text("subname"), url_web: text("url_web"), url_logo: text("url_logo"), footer_md: text("footer_md") } : {};
}

function StepPreview({ step }: { step: WebStep }) {
  const [values, setValues] = useState<JsonObject>({});
  const c = step.config ?? {};
  const has = (mode: string) => (step.handlers ?? []).some((h) => h.mode === mode && h.enabled);
  const progress = c.progress_on && typeof c.progress === "number" ? Math.max(0, Math.min(100, c.progress)) : null;
  return (
    <form className="q-card q-step" noValidate onSubmit={(e) => e.preventDefault()}>
      {progress !== null && (
        <div className="q-progress" role="progressbar" aria-label="Progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progress}>
          <div className="q-progress-bar" style={{ width: `${progress}%` }} />
        </div>
      )}
      <div className="q-blocks">
        {(step.blocks ?? []).map((b, i) => (
          <Block key={b.id || i} block={b} value={b.key ? values[b.key] : undefined} invalid={false} onChange={(k, v) => setValues((x) => ({ ...x, [k]: v }))} />
        ))}
      </div>
      {(has("back") || has("next")) && (
        <div className="q-actions">
          {has("back") && (
            <button type="button" className="q-button">
              {c.back_label || "Back"}
            </button>
          )}
          {has("next") && (
            <button type="submit" className="q-button q-primary">
              {c.next_label || "Next"}
            </button>
          )}
        </div>
      )}
    </form>
  );
}

export default function Preview({ def, stepId }: { def: Definition; stepId: string | undefined }) {
  const steps = [...(def.steps ?? [])].sort(byOrder);
  const step = steps.find((s) => s.id === stepId) ?? steps[0];
  const brand = brandOf(def);
  return (
    <div className="preview" data-theme={themeOf(def.conf?.web_theme)} role="region" aria-label="Preview">
      <div className="q-page">
        <BrandHeader brand={brand} />
        <Layout layout={layoutOf(def.layout)} renderSteps={() => (step ? <StepPreview key={step.id} step={step} /> : null)} />
        <BrandFooter brand={brand} />
      </div>
    </div>
  );
}
