CREATE TABLE IF NOT EXISTS link (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    key text NOT NULL UNIQUE,
    flow_id uuid NOT NULL,
    created_at timestamp with time zone DEFAULT now(),
    updated_at timestamp with time zone DEFAULT now()
);

ALTER TABLE link ADD CONSTRAINT fk_link_flow_id
    FOREIGN KEY (flow_id) REFERENCES flow (id) ON UPDATE CASCADE ON DELETE RESTRICT;
