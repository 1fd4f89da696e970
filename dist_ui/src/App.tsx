// The page: finds its key, asks for the layout and configuration, then lays
// out its elements.

import { useCallback, useEffect, useState } from "react";
import { BrandFooter, BrandHeader, mergeBrand } from "./Brand";
import { discoverKey } from "./key";
import { Layout } from "./Layout";
import { layoutOf } from "./layout_schema";
import { applyPageConfig } from "./page_config";
import { GENERIC_ERROR, buildInitRequest, currentPage, postStep } from "./request";
import { Steps } from "./Steps";
import type { Brand, WebLayout } from "./types";

type State = { phase: "loading" } | { phase: "error" } | { phase: "ready"; layout: WebLayout };

export function App() {
  const [state, setState] = useState<State>({ phase: "loading" });
  const [brand, setBrand] = useState<Brand>({});
  const linkKey = discoverKey(window.location.pathname, window.location.search);

  useEffect(() => {
    if (!linkKey) {
      applyPageConfig(undefined);
      setState({ phase: "error" });
      return;
    }
    let live = true;
    postStep(linkKey, window.location.search, buildInitRequest(currentPage(), new Date()))
      .then((out) => {
        if (!live) return;
        applyPageConfig(out.error ? undefined : out.c);
        setState(out.error ? { phase: "error" } : { phase: "ready", layout: layoutOf(out.l) });
      })
      .catch(() => {
        if (!live) return;
        applyPageConfig(undefined);
        setState({ phase: "error" });
      });
    return () => {
      live = false;
    };
  }, [linkKey]);

  const onBrand = useCallback((b: Brand | undefined) => setBrand((prev) => mergeBrand(prev, b)), []);

  if (state.phase === "loading") {
    return (
      <div className="q-page q-center" aria-busy="true">
        <div className="q-spinner" aria-hidden="true" />
        <span className="q-sr">Loading</span>
      </div>
    );
  }
  if (state.phase === "error") {
    return (
      <div className="q-page q-center">
        <div className="q-card q-error" role="alert">
          <p>{GENERIC_ERROR}</p>
        </div>
      </div>
    );
  }
  return (
    <div className="q-page">
      <BrandHeader brand={brand} />
      <Layout
        layout={state.layout}
        renderSteps={(start) => <Steps linkKey={linkKey} startStepId={start || undefined} onBrand={onBrand} />}
      />
      <BrandFooter brand={brand} />
    </div>
  );
}
