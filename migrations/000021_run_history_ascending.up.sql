-- A new run starts later than the runs stored before it, so in ascending order its
-- entries go on the last page of these indexes, which an insert reaches without a
-- descent from the root. Read backwards, they list newest first as before.
DROP INDEX IF EXISTS idx_run_history_started_at;
CREATE INDEX IF NOT EXISTS idx_run_history_started_at ON run_history (started_at);
DROP INDEX IF EXISTS idx_run_history_flow_started_at;
CREATE INDEX IF NOT EXISTS idx_run_history_flow_started_at ON run_history (flow_id, started_at);
