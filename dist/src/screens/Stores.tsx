// The key-value store: its prefixes, a prefix's items 30 at a time with a
// key pattern, one item with its value.

import { useState } from "react";
import { query } from "../api";
import { RecordView } from "../records";
import { go, href } from "../router";
import type { StoreItem, StorePrefix } from "../types";
import { DataTable, ErrorText, Facts, formatTime, JsonText, Loading, PageHeader, Pager, TextField, useLoad } from "../ui";

const PATH = "/api/admin/stores";
const PAGE_SIZE = 30;

function Prefixes() {
  const list = useLoad<StorePrefix[]>(`${PATH}/prefixes`);
  return (
    <>
      <PageHeader title="Stores" />
      <ErrorText text={list.error} />
      {list.loading && !list.data ? (
        <Loading />
      ) : (
        <DataTable
          caption="Store prefixes"
          columns={[
            { label: "Prefix", value: (p: StorePrefix) => p.prefix, render: (p: StorePrefix) => <a href={href("stores", p.prefix)}>{p.prefix}</a> },
            { label: "Items", value: (p: StorePrefix) => p.items },
          ]}
          rows={list.data ?? []}
          rowKey={(p) => p.prefix}
          empty={<p>Flows keep values here under a prefix and a key; none are stored yet.</p>}
        />
      )}
    </>
  );
}

function flowName(id: string | undefined, name: string | undefined) {
  if (!id) return "";
  return <a href={href("flows", id, "view")}>{name || id}</a>;
}

function Items({ prefix }: { prefix: string }) {
  const [pattern, setPattern] = useState("");
  const [applied, setApplied] = useState("*");
  const [page, setPage] = useState(1);
  const items = useLoad<StoreItem[]>(`${PATH}/items` + query({ prefix, key: applied, page }));
  const rows = items.data ?? [];
  return (
    <>
      <p>
        <a href={href("stores")}>← Stores</a>
      </p>
      <PageHeader title={prefix} />
      <form
        className="filters"
        onSubmit={(e) => {
          e.preventDefault();
          setApplied(pattern.trim() || "*");
          setPage(1);
        }}
      >
        <TextField label="Key pattern" value={pattern} onChange={setPattern} hint='"*" matches any text; empty lists every key' />
        <button type="submit">Search</button>
      </form>
      <ErrorText text={items.error} />
      {items.loading && !items.data ? (
        <Loading />
      ) : (
        <>
          <DataTable
            caption={`Items of ${prefix}`}
            filter={false}
            columns={[
              { label: "Key", value: (i: StoreItem) => i.key, render: (i: StoreItem) => <a href={href("stores", prefix, i.id)}>{i.key}</a> },
              { label: "Expires", value: (i: StoreItem) => i.expires_at ?? "", render: (i: StoreItem) => formatTime(i.expires_at) },
              { label: "Written by", value: (i: StoreItem) => i.updated_flow_name ?? "", render: (i: StoreItem) => flowName(i.updated_flow_id, i.updated_flow_name) },
              { label: "Updated", value: (i: StoreItem) => i.updated_at, render: (i: StoreItem) => formatTime(i.updated_at) },
            ]}
            rows={rows}
            rowKey={(i) => i.id}
            empty={<p>No items match.</p>}
          />
          <Pager page={page} hasNext={rows.length === PAGE_SIZE} onPage={setPage} summary={`Page ${page}`} />
        </>
      )}
    </>
  );
}

function OneItem({ prefix, id }: { prefix: string; id: string }) {
  return (
    <RecordView<StoreItem>
      path={`${PATH}/items/${encodeURIComponent(id)}`}
      back={{ href: href("stores", prefix), label: prefix }}
      title={(i) => i.key}
      remove={{
        what: (i) => `the item "${i.key}" of ${i.prefix}`,
        path: (i) => `${PATH}/items/${i.id}`,
        done: () => go("stores", prefix),
        notice: "Item deleted",
      }}
    >
      {(i) => (
        <>
          <Facts
            rows={[
              ["Prefix", i.prefix],
              ["Expires", formatTime(i.expires_at)],
              ["Created", formatTime(i.created_at)],
              ["Updated", formatTime(i.updated_at)],
            ]}
          />
          <h2>Value</h2>
          <JsonText value={i.val} label="Stored value" />
        </>
      )}
    </RecordView>
  );
}

export default function Stores({ args }: { args: string[] }) {
  if (args.length >= 2) return <OneItem prefix={args[0]} id={args[1]} />;
  if (args.length === 1) return <Items prefix={args[0]} />;
  return <Prefixes />;
}
