CREATE TABLE IF NOT EXISTS trigger_event (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    name text NOT NULL,
    description text DEFAULT NULL,
    active boolean NOT NULL DEFAULT false,
    event_type text NOT NULL,
    priority int NOT NULL DEFAULT 0,
    flow_id uuid NOT NULL,
    ts_last_run timestamp DEFAULT NULL,
    last_run_error text DEFAULT NULL,
    last_run_duration_ms float DEFAULT NULL,
    created_at timestamp with time zone DEFAULT now(),
    updated_at timestamp with time zone DEFAULT now()
);

ALTER TABLE trigger_event ADD CONSTRAINT fk_trigger_event_flow_id
    FOREIGN KEY (flow_id) REFERENCES flow (id) ON UPDATE CASCADE ON DELETE RESTRICT;
