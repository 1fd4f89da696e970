DROP TABLE IF EXISTS run_history;
