// The server's information and every webhook and link address. Nothing here
// reaches outside this server.

import { useEffect } from "react";
import { addressesOf } from "../addresses";
import { href } from "../router";
import { refreshServerInfo, useSession } from "../session";
import type { LinkRecord, ServerInfo, WebhookRecord } from "../types";
import { CopyButton, ErrorText, Facts, Loading, PageHeader, useLoad } from "../ui";

const INFO_ROWS: [keyof ServerInfo, string][] = [
  ["build_version", "Version"],
  ["build_commit", "Commit"],
  ["build_time", "Built"],
  ["instance_id", "Instance"],
  ["url_admin", "Admin address"],
  ["url_inbound", "Inbound address"],
  ["listen_address_admin", "Admin listener"],
  ["listen_address_inbound", "Inbound listener"],
  ["log_level", "Log level"],
  ["enable_cors", "Cross-origin requests"],
  ["jwt_signing_secret", "Signing secret"],
  ["jwt_expiry", "Session lifetime"],
  ["retention_period_schedules", "Schedule retention"],
  ["retention_period_events", "Event retention"],
  ["telemetry_mode", "Telemetry"],
];

function infoText(v: unknown): string {
  if (typeof v === "boolean") return v ? "on" : "off";
  return v === undefined || v === null ? "" : String(v);
}

function AddressList({ kind, rows, info }: { kind: "w" | "l"; rows: { id?: string; key: string }[]; info: ServerInfo | null }) {
  if (rows.length === 0) return <p className="muted">None yet.</p>;
  return (
    <ul className="addresses">
      {rows.map((r) => (
        <li key={r.id ?? r.key}>
          <strong>{r.key}</strong>
          {addressesOf(info, kind, r.key).map((url) => (
            <span key={url} className="address">
              <code>{url}</code> <CopyButton text={url} />
            </span>
          ))}
        </li>
      ))}
    </ul>
  );
}

export function Dashboard() {
  const { info } = useSession();
  const webhooks = useLoad<WebhookRecord[]>("/api/admin/webhooks");
  const links = useLoad<LinkRecord[]>("/api/admin/links");
  useEffect(() => {
    void refreshServerInfo();
  }, []);
  return (
    <>
      <PageHeader title="Dashboard" />
      <section aria-labelledby="server-info">
        <h2 id="server-info">Server</h2>
        {info ? (
          <Facts rows={INFO_ROWS.map(([k, label]) => [label, infoText(info[k])])} />
        ) : (
          <p className="muted">The server did not tell its information.</p>
        )}
      </section>
      <section aria-labelledby="webhook-addresses">
        <h2 id="webhook-addresses">
          <a href={href("webhooks")}>Webhooks</a>
        </h2>
        <ErrorText text={webhooks.error} />
        {webhooks.loading ? <Loading /> : <AddressList kind="w" rows={webhooks.data ?? []} info={info} />}
      </section>
      <section aria-labelledby="link-addresses">
        <h2 id="link-addresses">
          <a href={href("links")}>Links</a>
        </h2>
        <ErrorText text={links.error} />
        {links.loading ? <Loading /> : <AddressList kind="l" rows={links.data ?? []} info={info} />}
      </section>
    </>
  );
}
