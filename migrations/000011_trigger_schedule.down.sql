DROP TABLE IF EXISTS trigger_schedule;
