CREATE TABLE IF NOT EXISTS run_history (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    flow_id uuid NOT NULL,
    revision bigint NOT NULL DEFAULT 0,
    source varchar(32) NOT NULL,
    webhook_key text DEFAULT NULL,
    link_key text DEFAULT NULL,
    trigger_id text DEFAULT NULL,
    event_id text DEFAULT NULL,
    started_at timestamp with time zone NOT NULL,
    duration_ms double precision NOT NULL DEFAULT 0,
    status varchar(8) NOT NULL,
    status_message text DEFAULT NULL,
    http_status integer DEFAULT NULL,
    failed_node_id text DEFAULT NULL,
    error text DEFAULT NULL,
    stats json DEFAULT NULL,
    input json DEFAULT NULL,
    output json DEFAULT NULL,
    trace json DEFAULT NULL,
    data_cut boolean NOT NULL DEFAULT false
);

CREATE INDEX IF NOT EXISTS idx_run_history_started_at ON run_history (started_at DESC);
CREATE INDEX IF NOT EXISTS idx_run_history_flow_started_at ON run_history (flow_id, started_at DESC);
