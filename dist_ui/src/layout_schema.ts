// The page layout's vocabulary: element kinds, their widths and the keys of
// each element's "conf". The page draws from this module and the flow editor
// offers exactly these fields, so a key is defined here once.

import type { WebLayout } from "./types";

export type FieldType = "text" | "markdown" | "url" | "step";

// One key of an element's "conf".
export interface ConfField {
  key: string;
  label: string;
  type: FieldType;
  help: string;
}

export interface ElementKindSchema {
  kind: string;
  label: string;
  fields: ConfField[];
}

export const ELEMENT_KINDS: readonly ElementKindSchema[] = [
  {
    kind: "md",
    label: "Text",
    fields: [{ key: "markdown", label: "Text", type: "markdown", help: "Markdown shown in the element." }],
  },
  {
    kind: "steps",
    label: "Steps",
    fields: [
      {
        key: "start_step_id",
        label: "Start step",
        type: "step",
        help: "Id of the step the page starts with; empty: the flow's first step.",
      },
    ],
  },
  {
    kind: "url",
    label: "Link",
    fields: [
      { key: "url", label: "Address", type: "url", help: "An http, https or relative address." },
      { key: "text", label: "Text", type: "text", help: "The link's text; empty: the address." },
    ],
  },
  {
    kind: "img",
    label: "Image",
    fields: [
      { key: "src", label: "Image address", type: "url", help: "An http, https or relative address." },
      { key: "alt", label: "Description", type: "text", help: "Text read out in place of the image." },
      { key: "url", label: "Link address", type: "url", help: "Optional: where a click on the image leads." },
    ],
  },
];

export const ELEMENT_WIDTHS: readonly number[] = [100, 75, 66, 50, 33, 25];
export const ROW_DIRECTIONS: readonly string[] = ["row", "col"];
export const ROW_ALIGNS: readonly string[] = ["start", "end", "center", "between", "even"];

export const THEMES: readonly string[] = [
  "quelta_dark",
  "quelta_light",
  "nord_light",
  "nord_dark",
  "blue_dark",
  "blue_light",
];
export const DEFAULT_THEME = "quelta_dark";

// Conf keys by kind, for the page's own use.
export const CONF_MARKDOWN = "markdown";
export const CONF_START_STEP = "start_step_id";
export const CONF_URL = "url";
export const CONF_TEXT = "text";
export const CONF_SRC = "src";
export const CONF_ALT = "alt";

// The theme to apply: the configured one when it is known, else the default.
export function themeOf(theme: string | undefined): string {
  return theme && THEMES.includes(theme) ? theme : DEFAULT_THEME;
}

// The layout a page uses when its flow has none: one row holding one steps
// element of width 66.
export function defaultLayout(): WebLayout {
  return {
    rows: [
      { id: "top", pid: "", order: 1, direction: "row", align: "center", width: 100 },
      { id: "main", pid: "top", order: 1, direction: "row", align: "center", width: 100 },
    ],
    elements: [{ id: "steps", rid: "main", order: 1, width: 66, kind: "steps", conf: {} }],
  };
}

// The answer's layout when it holds rows, else the default layout.
export function layoutOf(l: WebLayout | undefined | null): WebLayout {
  return l && Array.isArray(l.rows) && l.rows.length > 0 ? l : defaultLayout();
}
