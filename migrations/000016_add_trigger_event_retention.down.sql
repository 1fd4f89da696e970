ALTER TABLE trigger_event DROP COLUMN IF EXISTS event_retention;
ALTER TABLE trigger_event DROP COLUMN IF EXISTS disable_ok_events;
ALTER TABLE trigger_event DROP COLUMN IF EXISTS disable_error_events;

ALTER TABLE trigger_schedule DROP COLUMN IF EXISTS event_retention;
ALTER TABLE trigger_schedule DROP COLUMN IF EXISTS disable_ok_events;
ALTER TABLE trigger_schedule DROP COLUMN IF EXISTS disable_error_events;
