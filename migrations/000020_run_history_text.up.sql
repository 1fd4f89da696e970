-- The server writes the run history's JSON texts itself, whole and valid (the
-- statistics; input, output and trace masked and capped). Kept as text, the
-- database stores them without parsing each one again, which was the largest
-- part of a recorded run's cost to it. Read one as JSON with a cast: stats::json.
ALTER TABLE run_history
    ALTER COLUMN stats TYPE text,
    ALTER COLUMN input TYPE text,
    ALTER COLUMN output TYPE text,
    ALTER COLUMN trace TYPE text;
