// The addresses under which webhooks ("/w/") and links ("/l/") answer: the
// admin application's always, the inbound one when the server has it.

import type { ServerInfo } from "./types";

function base(url: string): string {
  return url.replace(/\/+$/, "");
}

export function addressesOf(info: ServerInfo | null, kind: "w" | "l", key: string): string[] {
  const admin = info?.url_admin || window.location.origin;
  const list = [`${base(admin)}/${kind}/${key}`];
  if (info?.url_inbound) list.push(`${base(info.url_inbound)}/${kind}/${key}`);
  return list;
}
