// The state of one open flow: the saved record, the definition being edited,
// whether it differs from the saved one, its undo history, the selection and
// the issue list, and the requests that validate, save, activate and
// deactivate it.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { request } from "../api";
import { readFlow } from "../flows";
import type { FlowRecord } from "../types";
import { normalise, sameJson } from "./definition";
import type { Definition } from "./definition";
import { ISSUE_TARGET_HEADER, serverIssue } from "./issues";
import type { Issue } from "./issues";
import type { Selection } from "./selection";
import { record as recordEdit, redo as redoStep, redoName, startHistory, undo as undoStep, undoName } from "./history";
import type { History } from "./history";

export interface FlowEditor {
  record: FlowRecord | null;
  def: Definition | null;
  loadError: string;
  dirty: boolean;
  selection: Selection;
  select: (s: Selection) => void;
  // Replaces the definition: an edit named `name` that enters the history
  // (edits while one text field has focus merge until a pause).
  change: (d: Definition | ((d: Definition) => Definition), name?: string) => void;
  undo: () => void;
  redo: () => void;
  // The names of the edits that undo and redo would take back or make again ("" none).
  undoName: string;
  redoName: string;
  // The issue the server found at the last validate or save ("" none yet).
  serverIssues: Issue[] | null;
  busy: string;
  actionError: string;
  validate: () => Promise<boolean>;
  save: () => Promise<boolean>;
  toggleActive: () => Promise<boolean>;
  // Makes the saved revision of an active flow the live one.
  publish: () => Promise<boolean>;
}

// `nodeId` names a node to select first (a link from the node search).
export function useFlowEditor(id: string, nodeId?: string): FlowEditor {
  const [record, setRecord] = useState<FlowRecord | null>(null);
  const [history, setHistory] = useState<History | null>(null);
  const def = history?.present ?? null;
  // The definition as last read or saved.
  const [saved, setSaved] = useState<Definition | null>(null);
  const [loadError, setLoadError] = useState("");
  const [selection, select] = useState<Selection>(nodeId ? { kind: "node", id: nodeId } : { kind: "flow" });
  const [serverIssues, setServerIssues] = useState<Issue[] | null>(null);
  const [busy, setBusy] = useState("");
  const [actionError, setActionError] = useState("");
  const defRef = useRef<Definition | null>(null);
  defRef.current = def;

  const take = useCallback((r: FlowRecord, keepEdits: boolean) => {
    setRecord(r);
    const d = normalise(r.definition);
    setSaved(d);
    if (!keepEdits) setHistory(startHistory(d));
  }, []);

  useEffect(() => {
    let live = true;
    readFlow(id).then((a) => {
      if (!live) return;
      if (a.ok && a.data) take(a.data, false);
      else setLoadError(a.error);
    });
    return () => {
      live = false;
    };
  }, [id, take]);

  const change = useCallback((d: Definition | ((d: Definition) => Definition), name = "Edit") => {
    const group = typingField();
    const now = Date.now();
    setHistory((h) => (h ? recordEdit(h, typeof d === "function" ? d(h.present) : d, { name, group }, now) : h));
  }, []);
  const undo = useCallback(() => setHistory((h) => h && undoStep(h)), []);
  const redo = useCallback(() => setHistory((h) => h && redoStep(h)), []);

  const validate = useCallback(async () => {
    const d = defRef.current;
    if (!d) return false;
    setBusy("Validating…");
    setActionError("");
    const a = await request("POST", "/api/admin/flow/validate", d, { header: ISSUE_TARGET_HEADER });
    setBusy("");
    const issue = a.ok ? null : serverIssue(a.error, a.header);
    if (a.ok) setServerIssues([]);
    else if (issue) setServerIssues([issue]);
    else setActionError(a.error);
    return a.ok;
  }, []);

  const save = useCallback(async () => {
    const d = defRef.current;
    if (!d || !record) return false;
    setBusy("Saving…");
    setActionError("");
    const a = await request<FlowRecord>(
      "PATCH",
      `/api/admin/flow/${record.id}`,
      { ...record, name: d.name, definition: d },
      { header: ISSUE_TARGET_HEADER },
    );
    setBusy("");
    if (a.ok && a.data) {
      setServerIssues([]);
      // The answer holds the definition as posted: edits made meanwhile stay.
      setRecord(a.data);
      setSaved(d);
      return true;
    }
    const issue = serverIssue(a.error, a.header);
    if (issue) setServerIssues([issue]);
    else setActionError(a.error);
    return false;
  }, [record]);

  const activation = useCallback(
    async (what: "activate" | "deactivate", doing: string) => {
      if (!record) return false;
      setBusy(doing);
      setActionError("");
      const a = await request<FlowRecord>("GET", `/api/admin/flow/${what}/${record.id}`);
      setBusy("");
      if (a.ok && a.data) setRecord(a.data);
      else setActionError(a.error);
      return a.ok;
    },
    [record],
  );
  const toggleActive = useCallback(
    () => (record?.active ? activation("deactivate", "Deactivating…") : activation("activate", "Activating…")),
    [record, activation],
  );
  const publish = useCallback(() => activation("activate", "Publishing…"), [activation]);

  // Compared once per definition, not on every drawing of the editor.
  const dirty = useMemo(() => def !== null && !sameJson(def, saved), [def, saved]);
  return {
    record, def, loadError, dirty, selection, select, change, serverIssues, busy, actionError, validate, save, toggleActive, publish, undo, redo,
    undoName: history ? undoName(history) : "",
    redoName: history ? redoName(history) : "",
  };
}

// The text field being typed in (its edits are one history entry per pause),
// or undefined.
function typingField(): Element | undefined {
  const e = document.activeElement;
  return e?.matches("textarea, [contenteditable=true], input:not([type=checkbox], [type=radio], [type=button], [type=file])") ? e : undefined;
}
