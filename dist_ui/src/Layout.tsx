// The page grid: top rows holding child rows holding elements, each sized in
// per cent of its row.

import type { CSSProperties, ReactNode } from "react";
import { CONF_ALT, CONF_MARKDOWN, CONF_SRC, CONF_START_STEP, CONF_TEXT, CONF_URL } from "./layout_schema";
import { Markdown } from "./Markdown";
import { safeUrl } from "./safe_url";
import type { JsonObject, WebElement, WebLayout, WebRow } from "./types";

function byOrder<T extends { order: number }>(a: T, b: T): number {
  return (a.order ?? 0) - (b.order ?? 0);
}

function confText(conf: JsonObject | null | undefined, key: string): string {
  const v = conf?.[key];
  return typeof v === "string" ? v : "";
}

function rowClass(row: WebRow): string {
  const dir = row.direction === "col" ? "col" : "row";
  const align = ["start", "end", "center", "between", "even"].includes(row.align ?? "") ? row.align : "start";
  return `q-row q-dir-${dir} q-align-${align}`;
}

function width(w: number): string {
  return `${Math.min(100, Math.max(1, Number(w) || 100))}%`;
}

// The size of an item in per cent of its row: along a row it is the item's
// basis; down a column it is its width (a basis would size its height).
function sizeOf(parent: WebRow, w: number): CSSProperties {
  return parent.direction === "col" ? { width: width(w) } : { flexBasis: width(w), maxWidth: width(w) };
}

export interface LayoutProps {
  layout: WebLayout;
  renderSteps: (startStepId: string) => ReactNode;
}

function Element({ el, renderSteps }: { el: WebElement; renderSteps: LayoutProps["renderSteps"] }) {
  const base = window.location.href;
  switch (el.kind) {
    case "md":
      return <Markdown text={confText(el.conf, CONF_MARKDOWN)} />;
    case "steps":
      return <>{renderSteps(confText(el.conf, CONF_START_STEP))}</>;
    case "url": {
      const href = safeUrl(confText(el.conf, CONF_URL), base);
      if (!href) return null;
      return (
        <a className="q-link" href={href}>
          {confText(el.conf, CONF_TEXT) || href}
        </a>
      );
    }
    case "img": {
      const src = safeUrl(confText(el.conf, CONF_SRC), base);
      if (!src) return null;
      const img = <img className="q-img" src={src} alt={confText(el.conf, CONF_ALT)} />;
      const href = safeUrl(confText(el.conf, CONF_URL), base);
      return href ? <a href={href}>{img}</a> : img;
    }
    default:
      return null;
  }
}

export function Layout({ layout, renderSteps }: LayoutProps) {
  const rows = layout.rows ?? [];
  const elements = layout.elements ?? [];
  const tops = rows.filter((r) => !r.pid).sort(byOrder);
  return (
    <main className="q-layout">
      {tops.map((top) => (
        <div key={top.id} className={`${rowClass(top)} q-top`}>
          {rows
            .filter((r) => r.pid === top.id)
            .sort(byOrder)
            .map((child) => (
              <div key={child.id} className={`${rowClass(child)} q-child`} style={sizeOf(top, child.width)}>
                {elements
                  .filter((e) => e.rid === child.id)
                  .sort(byOrder)
                  .map((el) => (
                    <section
                      key={el.id}
                      className={`q-el q-el-${el.kind}`}
                      style={sizeOf(child, el.width)}
                    >
                      <Element el={el} renderSteps={renderSteps} />
                    </section>
                  ))}
              </div>
            ))}
        </div>
      ))}
    </main>
  );
}
