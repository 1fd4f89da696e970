// The records of the admin API as the editor reads them.

export type FlowMode = "task" | "graph" | "web";

export interface FlowRecord {
  id: string;
  name: string;
  description: string;
  mode: FlowMode | "";
  definition: unknown;
  tags: string[] | null;
  definition_version: number;
  revision: number;
  active: boolean;
  active_revision: number | null;
  created_at: string;
  updated_at: string;
}

// A flow definition as far as the editor looks into it.
export interface FlowDefinition {
  id?: string;
  name?: string;
  mode?: string;
  tags?: string[];
  [member: string]: unknown;
}

export interface LinkRecord {
  id?: string;
  key: string;
  flow_id: string;
  flow?: Partial<FlowRecord>;
  created_at?: string;
  updated_at?: string;
}

export interface WebhookRecord extends LinkRecord {
  auth_token: string | null;
  output: string;
}

export interface VariableRecord {
  id?: string;
  key: string;
  value: string;
  is_secret: boolean;
  description: string;
}

export interface UserRecord {
  id?: string;
  username: string;
  password: string;
  name: string;
  email: string;
  last_login_at?: string | null;
}

interface TriggerCommon {
  id?: string;
  name: string;
  description: string;
  active: boolean;
  flow_id: string;
  flow?: Partial<FlowRecord>;
  ts_last_run?: string | null;
  last_run_error?: string | null;
  last_run_duration_ms?: number | null;
  event_retention: string | null;
  disable_ok_events: boolean;
  disable_error_events: boolean;
}

export interface EventTriggerRecord extends TriggerCommon {
  event_type: string;
  priority: number;
}

export interface ScheduleRecord extends TriggerCommon {
  cron: string | null;
  once: boolean;
  run_after_ts: string | null;
  run_before_ts: string | null;
  ts_next_run?: string | null;
  flow_input?: unknown;
}

export interface ServerInfo {
  build_version: string;
  build_commit: string;
  build_time: string;
  instance_id: string;
  log_level: string;
  enable_cors: boolean;
  jwt_signing_secret: string;
  jwt_expiry: string;
  listen_address_admin: string;
  listen_address_inbound: string;
  url_admin: string;
  url_inbound: string;
  retention_period_schedules: string;
  retention_period_events: string;
  telemetry_mode: string;
}

export interface EventRecord {
  id: string;
  ts: string;
  kind: string;
  type: string;
  persistent: boolean;
  src: string;
  src_id: string;
  handled: boolean;
  data: unknown;
  source_flow_id: string | null;
  origin_flow_id: string | null;
  origin_trigger_id: string | null;
  cleanup_at: string | null;
}

export interface EventTypeCount {
  kind: string;
  event_type: string;
  total: number;
}

export interface EventPage {
  page: number;
  limit: number;
  total: number;
  data: EventRecord[] | null;
}

export interface StorePrefix {
  prefix: string;
  items: number;
}

export interface StoreItem {
  id: string;
  prefix: string;
  key: string;
  val: unknown;
  expires_at: string | null;
  created_at: string;
  updated_at: string;
  created_flow_id?: string;
  created_flow_name?: string;
  updated_flow_id?: string;
  updated_flow_name?: string;
}
