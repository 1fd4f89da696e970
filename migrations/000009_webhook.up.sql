CREATE TABLE IF NOT EXISTS webhook (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    key text NOT NULL UNIQUE,
    flow_id uuid NOT NULL,
    auth_token text DEFAULT NULL,
    output text NOT NULL DEFAULT 'none',
    created_at timestamp with time zone DEFAULT now(),
    updated_at timestamp with time zone DEFAULT now()
);

ALTER TABLE webhook ADD CONSTRAINT fk_webhook_flow_id
    FOREIGN KEY (flow_id) REFERENCES flow (id) ON UPDATE CASCADE ON DELETE RESTRICT;
