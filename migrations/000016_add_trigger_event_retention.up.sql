ALTER TABLE trigger_event ADD COLUMN IF NOT EXISTS event_retention text DEFAULT NULL;
ALTER TABLE trigger_event ADD COLUMN IF NOT EXISTS disable_ok_events bool NOT NULL DEFAULT false;
ALTER TABLE trigger_event ADD COLUMN IF NOT EXISTS disable_error_events bool NOT NULL DEFAULT false;

ALTER TABLE trigger_schedule ADD COLUMN IF NOT EXISTS event_retention text DEFAULT NULL;
ALTER TABLE trigger_schedule ADD COLUMN IF NOT EXISTS disable_ok_events bool NOT NULL DEFAULT false;
ALTER TABLE trigger_schedule ADD COLUMN IF NOT EXISTS disable_error_events bool NOT NULL DEFAULT false;
