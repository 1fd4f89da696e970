DROP INDEX IF EXISTS public.event_runs_due_idx;
ALTER TABLE public.event DROP COLUMN IF EXISTS claimed_at;
ALTER TABLE public.event DROP COLUMN IF EXISTS claimed_by;
ALTER TABLE public.event DROP COLUMN IF EXISTS runs_due;
