// The input a test run starts with: the last one run for this flow (kept in
// the browser's storage), else, for a flow behind a webhook, an input shaped
// as the webhook's call gives it (the request's method, headers, query and
// body with the webhook's id and key), else an empty object.

import { useEffect, useState } from "react";
import { request } from "../api";
import type { WebhookRecord } from "../types";

const KEY = "qlttestinput:";

export function storedInput(flowId: string): string | null {
  try {
    return localStorage.getItem(KEY + flowId);
  } catch {
    return null;
  }
}

export function keepInput(flowId: string, text: string): void {
  try {
    localStorage.setItem(KEY + flowId, text);
  } catch {
    // No storage: the input is not kept.
  }
}

// The flow whose editor opens next with its test panel open (a recorded
// run opened as a test run), or "".
let opening = "";

// Keeps `text` as the test input of `flowId` and asks its editor, when it
// opens next, to open the test panel with it.
export function openTestWith(flowId: string, text: string): void {
  keepInput(flowId, text);
  opening = flowId;
}

// Whether the editor of `flowId` was asked to open its test panel (the ask
// is taken: a later opening of the editor does not see it).
export function takeTestOpening(flowId: string): boolean {
  if (opening !== flowId) return false;
  opening = "";
  return true;
}

// The input the server builds for a call of `hook` (a JSON POST, no query).
export function webhookInput(hook: WebhookRecord): Record<string, unknown> {
  return {
    client_ip: "127.0.0.1",
    method: "POST",
    headers: { "content-type": "application/json" },
    query: {},
    body: {},
    webhook_id: hook.id ?? "",
    webhook_key: hook.key,
  };
}

// The first input text of a test run of the flow `flowId`; null while the
// webhooks are read.
export function useFirstInput(flowId: string): string | null {
  const [text, setText] = useState<string | null>(() => storedInput(flowId));
  useEffect(() => {
    if (text !== null) return;
    let live = true;
    void request<WebhookRecord[]>("GET", "/api/admin/webhooks").then((a) => {
      if (!live) return;
      const hook = a.ok ? (a.data ?? []).find((w) => w.flow_id === flowId) : undefined;
      setText(hook ? JSON.stringify(webhookInput(hook), null, 2) : "{}");
    });
    return () => {
      live = false;
    };
  }, [flowId, text]);
  return text;
}
