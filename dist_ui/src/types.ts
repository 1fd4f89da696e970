// Wire types of the exchange with "/l/<key>": the request a page sends for a
// step and the answer the server's web runner gives.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface WebHttpContext {
  client_ip?: string;
  method?: string;
  headers?: Record<string, string>;
  query: Record<string, string>;
  url: string;
  referer: string;
  host: string;
  ts_local: string;
  tz_local: string;
  ts_iso: string;
}

export interface WebInput {
  init?: boolean;
  node_id?: string;
  step_id?: string;
  next?: boolean;
  back?: boolean;
  ctx?: JsonObject;
  http_context: WebHttpContext;
  si?: string;
  ed?: string;
}

export interface WebBlockOption {
  value: string;
  text?: string;
  desc?: string;
}

export type BlockType =
  | "markdown"
  | "input-text"
  | "input-password"
  | "input-textarea"
  | "input-select"
  | "input-checkbox"
  | "input-switch"
  | "input-choice"
  | "input-yes-no";

export interface WebBlock {
  id: string;
  step_id?: string;
  type: BlockType | string;
  markdown?: string;
  label?: string;
  key?: string;
  required?: boolean;
  options?: WebBlockOption[] | null;
}

export interface WebRow {
  id: string;
  pid?: string;
  order: number;
  direction?: string;
  align?: string;
  width: number;
}

export interface WebElement {
  id: string;
  rid: string;
  order: number;
  width: number;
  kind: string;
  conf?: JsonObject | null;
}

export interface WebLayout {
  rows?: WebRow[] | null;
  elements?: WebElement[] | null;
}

export interface Brand {
  name?: string;
  subname?: string;
  url_web?: string;
  url_logo?: string;
  footer_md?: string;
}

export interface WebOutputConfig {
  title?: string;
  description?: string;
  favicon_uri?: string;
  theme?: string;
}

export interface WebOutput {
  error?: string;
  step_id?: string;
  node_id?: string;
  next?: boolean;
  next_label?: string;
  back?: boolean;
  back_label?: string;
  redirect?: string;
  immediate?: boolean;
  progress_enabled?: boolean;
  progress_value?: number;
  ctx?: JsonObject;
  brn?: Brand;
  blocks?: WebBlock[] | null;
  si?: string;
  ed?: string;
  l?: WebLayout;
  c?: WebOutputConfig;
}
