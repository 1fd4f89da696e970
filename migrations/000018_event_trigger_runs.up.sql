ALTER TABLE public.event ADD COLUMN IF NOT EXISTS runs_due boolean NOT NULL DEFAULT false;
ALTER TABLE public.event ADD COLUMN IF NOT EXISTS claimed_by text DEFAULT NULL;
ALTER TABLE public.event ADD COLUMN IF NOT EXISTS claimed_at timestamp with time zone DEFAULT NULL;
CREATE INDEX IF NOT EXISTS event_runs_due_idx ON public.event (event_type, "timestamp") WHERE runs_due;
