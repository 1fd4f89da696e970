CREATE TABLE IF NOT EXISTS flow_archive (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    flow_id uuid NOT NULL,
    revision bigint NOT NULL,
    mode text NOT NULL DEFAULT 'task',
    definition jsonb NOT NULL,
    created_at timestamp with time zone NOT NULL DEFAULT now(),
    updated_at timestamp with time zone NOT NULL DEFAULT now()
);

ALTER TABLE flow_archive ADD CONSTRAINT fk_flow_archive_flow_id
    FOREIGN KEY (flow_id) REFERENCES flow (id) ON UPDATE CASCADE ON DELETE CASCADE;
