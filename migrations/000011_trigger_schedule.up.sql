CREATE TABLE IF NOT EXISTS trigger_schedule (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    name text NOT NULL,
    description text DEFAULT NULL,
    flow_id uuid NOT NULL,
    flow_input jsonb DEFAULT '{}',
    source_flow_id uuid DEFAULT NULL,
    active boolean NOT NULL DEFAULT false,
    cron text DEFAULT NULL,
    run_after_ts timestamp with time zone DEFAULT NULL,
    run_before_ts timestamp with time zone DEFAULT NULL,
    once boolean NOT NULL DEFAULT false,
    is_deleting boolean NOT NULL DEFAULT false,
    is_running boolean NOT NULL DEFAULT false,
    ts_last_run timestamp with time zone DEFAULT NULL,
    ts_next_run timestamp with time zone DEFAULT NULL,
    last_run_error text DEFAULT NULL,
    last_run_duration_ms numeric DEFAULT NULL,
    created_at timestamp with time zone DEFAULT now(),
    updated_at timestamp with time zone DEFAULT now()
);

ALTER TABLE trigger_schedule ADD CONSTRAINT fk_trigger_schedule_flow_id
    FOREIGN KEY (flow_id) REFERENCES flow (id) ON UPDATE CASCADE ON DELETE RESTRICT;
