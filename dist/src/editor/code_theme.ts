// The code editor's colours per editor theme: the background and one colour
// per kind of token, each readable on that background (at least 4.5:1). The
// highlighting refers to them as CSS custom properties, so a change of theme
// recolours open editors at once.

import { HighlightStyle } from "@codemirror/language";
import { tags as t } from "@lezer/highlight";

export type TokenKind = "keyword" | "string" | "number" | "comment" | "name" | "definition" | "property" | "type" | "regexp" | "operator" | "invalid";

export interface CodePalette {
  background: string;
  tokens: Record<TokenKind, string>;
}

export const CODE_PALETTES: Record<"quelta_dark" | "quelta_light", CodePalette> = {
  quelta_dark: {
    background: "#14161c",
    tokens: {
      keyword: "#d7a6ff",
      string: "#a8dca0",
      number: "#f7b486",
      comment: "#9aa1b0",
      name: "#e7e9ee",
      definition: "#8cb4ff",
      property: "#86d9d0",
      type: "#ffd27a",
      regexp: "#ff9cb8",
      operator: "#c5cad6",
      invalid: "#ff7a7a",
    },
  },
  quelta_light: {
    background: "#f4f5f8",
    tokens: {
      keyword: "#7a1fa2",
      string: "#1d6b22",
      number: "#9a4400",
      comment: "#5d6472",
      name: "#1b1e26",
      definition: "#1f4fbf",
      property: "#00685b",
      type: "#7d5200",
      regexp: "#a8003a",
      operator: "#3b4050",
      invalid: "#c92a2a",
    },
  },
};

const v = (k: TokenKind) => `var(--code-${k})`;

export const codeHighlight = HighlightStyle.define([
  { tag: [t.keyword, t.controlKeyword, t.moduleKeyword, t.operatorKeyword, t.definitionKeyword, t.self], color: v("keyword") },
  { tag: [t.string, t.special(t.string)], color: v("string") },
  { tag: [t.number, t.bool, t.null, t.atom], color: v("number") },
  { tag: [t.comment, t.lineComment, t.blockComment], color: v("comment"), fontStyle: "italic" },
  { tag: [t.variableName], color: v("name") },
  { tag: [t.definition(t.variableName), t.function(t.variableName), t.function(t.definition(t.variableName))], color: v("definition") },
  { tag: [t.propertyName, t.definition(t.propertyName), t.function(t.propertyName)], color: v("property") },
  { tag: [t.typeName, t.className, t.namespace], color: v("type") },
  { tag: [t.regexp, t.escape], color: v("regexp") },
  { tag: [t.operator, t.punctuation, t.bracket, t.separator], color: v("operator") },
  { tag: t.invalid, color: v("invalid") },
]);

// The palettes as style rules on the page (once).
export function installCodeColours(): void {
  if (document.getElementById("code-colours")) return;
  const rules = Object.entries(CODE_PALETTES).map(([theme, p]) => {
    const vars = Object.entries(p.tokens).map(([k, c]) => `--code-${k}: ${c};`);
    const sel = theme === "quelta_dark" ? `:root, [data-theme="${theme}"]` : `[data-theme="${theme}"]`;
    return `${sel} { --code-background: ${p.background}; ${vars.join(" ")} }`;
  });
  const style = document.createElement("style");
  style.id = "code-colours";
  style.textContent = rules.join("\n");
  document.head.append(style);
}
