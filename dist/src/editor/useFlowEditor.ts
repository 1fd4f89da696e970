// The state of one open flow: the saved record, the definition being edited,
// whether it differs from the saved one, the selection and the issue list,
// and the requests that validate, save, activate and deactivate it.

import { useCallback, useEffect, useRef, useState } from "react";
import { request } from "../api";
import { readFlow } from "../flows";
import type { FlowRecord } from "../types";
import { normalise } from "./definition";
import type { Definition } from "./definition";
import { ISSUE_TARGET_HEADER, serverIssue } from "./issues";
import type { Issue } from "./issues";
import type { Selection } from "./selection";

export interface FlowEditor {
  record: FlowRecord | null;
  def: Definition | null;
  loadError: string;
  dirty: boolean;
  selection: Selection;
  select: (s: Selection) => void;
  // Replaces the definition (an edit).
  change: (d: Definition | ((d: Definition) => Definition)) => void;
  // The issue the server found at the last validate or save ("" none yet).
  serverIssues: Issue[] | null;
  busy: string;
  actionError: string;
  validate: () => Promise<boolean>;
  save: () => Promise<boolean>;
  toggleActive: () => Promise<boolean>;
}

// `nodeId` names a node to select first (a link from the node search).
export function useFlowEditor(id: string, nodeId?: string): FlowEditor {
  const [record, setRecord] = useState<FlowRecord | null>(null);
  const [def, setDef] = useState<Definition | null>(null);
  const [savedText, setSavedText] = useState("");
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
    setSavedText(JSON.stringify(d));
    if (!keepEdits) setDef(d);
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

  const change = useCallback((d: Definition | ((d: Definition) => Definition)) => {
    setDef((prev) => (prev ? (typeof d === "function" ? d(prev) : d) : prev));
  }, []);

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
      setSavedText(JSON.stringify(d));
      return true;
    }
    const issue = serverIssue(a.error, a.header);
    if (issue) setServerIssues([issue]);
    else setActionError(a.error);
    return false;
  }, [record]);

  const toggleActive = useCallback(async () => {
    if (!record) return false;
    const what = record.active ? "deactivate" : "activate";
    setBusy(record.active ? "Deactivating…" : "Activating…");
    setActionError("");
    const a = await request<FlowRecord>("GET", `/api/admin/flow/${what}/${record.id}`);
    setBusy("");
    if (a.ok && a.data) setRecord(a.data);
    else setActionError(a.error);
    return a.ok;
  }, [record]);

  const dirty = def !== null && JSON.stringify(def) !== savedText;
  return { record, def, loadError, dirty, selection, select, change, serverIssues, busy, actionError, validate, save, toggleActive };
}
