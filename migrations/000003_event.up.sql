CREATE TABLE IF NOT EXISTS event (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    "timestamp" timestamp with time zone DEFAULT now(),
    kind varchar(3) NOT NULL,
    event_type text NOT NULL,
    persistent boolean DEFAULT false,
    source text DEFAULT NULL,
    source_id text DEFAULT NULL,
    handled boolean DEFAULT false,
    data jsonb DEFAULT NULL,
    source_flow_id text DEFAULT NULL,
    origin_flow_id text DEFAULT NULL,
    origin_trigger_id text DEFAULT NULL,
    updated_at timestamp with time zone DEFAULT now()
);
