ALTER TABLE public.event ADD COLUMN IF NOT EXISTS cleanup_at timestamp with time zone DEFAULT NULL;
