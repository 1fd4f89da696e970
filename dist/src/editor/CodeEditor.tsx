// A code field on CodeMirror 6: JavaScript or JSON with highlighting in the
// editor theme's colours, line numbers, wrapped lines and the usual editing
// keys; at least twelve lines high, resizable, and with a full-screen mode.
// JavaScript is checked as it is typed and its syntax error marked in place.
// The value is the document's text.

import { useEffect, useRef, useState } from "react";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { bracketMatching, syntaxHighlighting } from "@codemirror/language";
import { linter, lintGutter } from "@codemirror/lint";
import type { Diagnostic } from "@codemirror/lint";
import { EditorState } from "@codemirror/state";
import { EditorView, keymap, lineNumbers } from "@codemirror/view";
import { codeHighlight, installCodeColours } from "./code_theme";
import { loadParser, syntaxProblem } from "./script_check";

export interface CodeEditorProps {
  value: string;
  onChange: (text: string) => void;
  language: "javascript" | "json";
  label: string;
  id?: string;
  describedBy?: string;
}

// The syntax error of the script, as a mark under the text where it is.
const scriptLinter = linter(async (view): Promise<Diagnostic[]> => {
  const parser = await loadParser();
  const text = view.state.doc.toString();
  const p = syntaxProblem(parser, text);
  if (!p) return [];
  const from = Math.min(p.pos, text.length);
  return [{ from, to: Math.min(from + 1, text.length), severity: "error", message: `Syntax error: ${p.message}` }];
});

// Ctrl+Enter is left to the page (it runs a test) instead of inserting a line.
const keys = defaultKeymap.filter((b) => b.key !== "Mod-Enter");

export default function CodeEditor({ value, onChange, language, label, id, describedBy }: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;
  const [full, setFull] = useState(false);

  useEffect(() => {
    installCodeColours();
    const attrs: Record<string, string> = { "aria-label": label, role: "textbox", "aria-multiline": "true" };
    if (id) attrs.id = id;
    if (describedBy) attrs["aria-describedby"] = describedBy;
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          history(),
          bracketMatching(),
          syntaxHighlighting(codeHighlight),
          EditorView.lineWrapping,
          language === "json" ? json() : [javascript(), lintGutter(), scriptLinter],
          // Tab indents; Escape then Tab leaves the field (CodeMirror's own rule).
          keymap.of([...keys, ...historyKeymap, indentWithTab]),
          EditorView.contentAttributes.of(attrs),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) changed.current(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    return () => v.destroy();
    // The view is made once; value changes from outside are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [language, label]);

  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== value) {
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
    }
  }, [value]);

  // Full screen ends with Escape; the editor keeps the focus.
  useEffect(() => {
    if (!full) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      setFull(false);
    };
    window.addEventListener("keydown", onKey, true);
    view.current?.focus();
    return () => window.removeEventListener("keydown", onKey, true);
  }, [full]);

  return (
    <div className={`code-field${full ? " full-screen" : ""}`} role={full ? "dialog" : undefined} aria-label={full ? label : undefined}>
      <div className="code-field-bar">
        <button type="button" className="small" aria-pressed={full} onClick={() => setFull((f) => !f)} title={full ? "Escape" : undefined}>
          {full ? "Exit full screen" : "Full screen"}
        </button>
      </div>
      <div className="code-editor" ref={host} />
    </div>
  );
}
