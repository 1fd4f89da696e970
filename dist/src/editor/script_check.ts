// JavaScript syntax checks of the flow's script fields, made in the browser
// before the server sees the flow: the code editor marks the error in place,
// and the issue list names the node. The parser (acorn) is loaded the first
// time a flow holds a script, so the first screen does not carry it.

import { useEffect, useMemo, useState } from "react";
import type { Definition } from "./definition";
import { nodeIssues } from "./issues";
import type { Issue, NodeIssueMemo } from "./issues";
import { orderedFields } from "./nodespec";
import type { Catalogue } from "./nodespec";

export interface SyntaxProblem {
  message: string;
  // 0-based offset into the text, and 1-based line and column.
  pos: number;
  line: number;
  column: number;
}

type Acorn = typeof import("acorn");
let loading: Promise<Acorn> | null = null;

export function loadParser(): Promise<Acorn> {
  loading ??= import("acorn");
  return loading;
}

// The first syntax error of `code` read as a script the way the node runs
// it (a top-level return or await is allowed), or null when it parses.
export function syntaxProblem(parser: Acorn, code: string): SyntaxProblem | null {
  try {
    parser.parse(code, { ecmaVersion: "latest", sourceType: "script", allowReturnOutsideFunction: true, allowAwaitOutsideFunction: true });
    return null;
  } catch (e) {
    const err = e as { message?: string; pos?: number; loc?: { line: number; column: number } };
    if (typeof err.pos !== "number" || !err.loc) throw e;
    // acorn appends " (line:column)" to its message; the location is given apart.
    const message = (err.message ?? "Syntax error").replace(/ \(\d+:\d+\)$/, "");
    return { message, pos: err.pos, line: err.loc.line, column: err.loc.column + 1 };
  }
}

// One issue per script field of a node that does not parse; each node is
// parsed once while its object lives (NodeIssueMemo), by the parser given first.
const scriptMemo: NodeIssueMemo = new WeakMap();

// The problem of each script text parsed, so that pasted or duplicated nodes
// whose code was checked already are not parsed again; emptied when it holds
// PARSED_LIMIT texts, so that a long session does not keep all it saw.
const parsed = new Map<string, SyntaxProblem | null>();
const PARSED_LIMIT = 2000;

function knownProblem(parser: Acorn, code: string): SyntaxProblem | null {
  let p = parsed.get(code);
  if (p === undefined) {
    if (parsed.size >= PARSED_LIMIT) parsed.clear();
    p = syntaxProblem(parser, code);
    parsed.set(code, p);
  }
  return p;
}

export function scriptIssues(parser: Acorn, def: Definition, catalogue: Catalogue): Issue[] {
  return nodeIssues(def, catalogue, scriptMemo, (n) => {
    const issues: Issue[] = [];
    for (const f of orderedFields(catalogue[n.type]?.fields)) {
      const code = n.config[f.key];
      if (f.ui_type !== "javascript" || typeof code !== "string") continue;
      const p = knownProblem(parser, code);
      if (p) {
        issues.push({ text: `Node ${n.name}: ${f.name || f.key} has a syntax error at line ${p.line}, column ${p.column}: ${p.message}`, target: { kind: "node", id: n.id } });
      }
    }
    return issues;
  });
}

function hasScript(def: Definition, catalogue: Catalogue): boolean {
  return def.nodes.some((n) => orderedFields(catalogue[n.type]?.fields).some((f) => f.ui_type === "javascript"));
}

// The script issues of the open flow, once the parser has loaded.
export function useScriptIssues(def: Definition | null, catalogue: Catalogue | null): Issue[] {
  const [parser, setParser] = useState<Acorn | null>(null);
  const wanted = !!def && !!catalogue && hasScript(def, catalogue);
  useEffect(() => {
    if (!wanted || parser) return;
    let live = true;
    void loadParser().then((p) => live && setParser(p));
    return () => {
      live = false;
    };
  }, [wanted, parser]);
  return useMemo(() => (parser && def && catalogue ? scriptIssues(parser, def, catalogue) : []), [parser, def, catalogue]);
}
