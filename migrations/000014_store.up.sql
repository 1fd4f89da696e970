CREATE TABLE IF NOT EXISTS store (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    prefix text NOT NULL,
    key text NOT NULL,
    val jsonb NOT NULL,
    expires_at timestamp with time zone DEFAULT NULL,
    created_flow_id uuid DEFAULT NULL,
    updated_flow_id uuid DEFAULT NULL,
    created_at timestamp with time zone DEFAULT now(),
    updated_at timestamp with time zone DEFAULT now()
);

CREATE UNIQUE INDEX idx_unq_prefix_key ON store (prefix, key);
