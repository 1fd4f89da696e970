ALTER TABLE public.flow ADD COLUMN IF NOT EXISTS tags jsonb DEFAULT '[]';
