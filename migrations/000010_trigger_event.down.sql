DROP TABLE IF EXISTS trigger_event;
