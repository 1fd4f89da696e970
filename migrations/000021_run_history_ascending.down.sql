DROP INDEX IF EXISTS idx_run_history_started_at;
CREATE INDEX IF NOT EXISTS idx_run_history_started_at ON run_history (started_at DESC);
DROP INDEX IF EXISTS idx_run_history_flow_started_at;
CREATE INDEX IF NOT EXISTS idx_run_history_flow_started_at ON run_history (flow_id, started_at DESC);
