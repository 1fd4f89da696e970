CREATE TABLE IF NOT EXISTS flow (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    name varchar(255) NOT NULL UNIQUE,
    description text DEFAULT NULL,
    mode varchar(255) NOT NULL DEFAULT 'task',
    definition jsonb NOT NULL,
    definition_version varchar(15) NOT NULL DEFAULT '0.0.10',
    revision bigint NOT NULL DEFAULT 1,
    active boolean NOT NULL DEFAULT false,
    active_revision bigint DEFAULT NULL,
    created_at timestamp with time zone NOT NULL DEFAULT now(),
    updated_at timestamp with time zone NOT NULL DEFAULT now()
);

ALTER TABLE flow ALTER COLUMN definition_version SET DEFAULT '0.0.10';
