ALTER TABLE run_history
    ALTER COLUMN stats TYPE json USING stats::json,
    ALTER COLUMN input TYPE json USING input::json,
    ALTER COLUMN output TYPE json USING output::json,
    ALTER COLUMN trace TYPE json USING trace::json;
