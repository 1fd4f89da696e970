CREATE TABLE IF NOT EXISTS variables (
    id uuid PRIMARY KEY DEFAULT uuid_generate_v4(),
    key varchar(255) UNIQUE NOT NULL,
    value text NOT NULL,
    is_secret boolean NOT NULL DEFAULT false,
    description text DEFAULT NULL,
    created_at timestamp with time zone DEFAULT now(),
    updated_at timestamp with time zone DEFAULT now()
);
