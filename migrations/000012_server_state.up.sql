CREATE TABLE IF NOT EXISTS server_state (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    key text NOT NULL UNIQUE,
    value jsonb DEFAULT NULL,
    created_at timestamp with time zone DEFAULT now(),
    updated_at timestamp with time zone DEFAULT now()
);

INSERT INTO server_state (key, value)
VALUES ('instance_id', to_jsonb(uuid_generate_v4()::text))
ON CONFLICT (key) DO NOTHING;
