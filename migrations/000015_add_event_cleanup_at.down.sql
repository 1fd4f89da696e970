ALTER TABLE public.event DROP COLUMN IF EXISTS cleanup_at;
