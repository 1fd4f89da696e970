#!/usr/bin/env bash
# PostgreSQL's instructions per run history row, counted by callgrind in a single-user
# backend: figures that a loaded machine leaves as they are.
#
# Makes ROWS (20000) summary rows of W2 runs (facts and statistics, no data) in a private
# cluster migrated as the server migrates it, and writes them out by COPY TO in files of
# BATCH (500) rows, in COPY's text and binary forms. Then, for each form in FORMS ("text
# binary"), a single-user backend under callgrind reads every file back into the emptied
# table with COPY FROM, and the instructions inside COPY (reading, converting, the heap and
# its indexes; not the commits) are divided by the rows.
#
# Env: ROWS, BATCH, FORMS, SCHEMA_SQL (statements run after the migrations, to try a change
#      of the table or its indexes), KEEP=1 keeps the work directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rows=${ROWS:-20000}
batch=${BATCH:-500}
read -ra forms <<<"${FORMS:-text binary}"
pgbin=/usr/lib/postgresql/15/bin
for tool in valgrind psql; do command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }; done

work=$(mktemp -d /tmp/quelta-history-pg.XXXXXX)
cleanup() { "$root/scripts/pg-cluster" stop "$work/pg" || true; [ "${KEEP:-}" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT
[ "$(id -u)" -eq 0 ] && chown postgres:postgres "$work"
as_owner() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

"$root/scripts/pg-cluster" start "$work/pg" >/dev/null
# shellcheck disable=SC1091
source "$work/pg/env"
psql -qAtX -d postgres -c "CREATE DATABASE quelta" >/dev/null
for up in "$root"/migrations/*.up.sql; do psql -qAtX -v ON_ERROR_STOP=1 -d quelta -f "$up" >/dev/null; done
if [ -n "${SCHEMA_SQL:-}" ]; then psql -qAtX -v ON_ERROR_STOP=1 -d quelta -c "$SCHEMA_SQL" >/dev/null; fi

# Summary rows as W2 leaves them: one flow, time-ordered ids, the statistics of ten nodes.
psql -qAtX -v ON_ERROR_STOP=1 -d quelta <<SQL >/dev/null
INSERT INTO run_history (id, flow_id, revision, source, webhook_key, started_at, duration_ms, status, http_status, stats)
SELECT (lpad(to_hex(1797550000000 + i), 12, '0') || '7' || substr(md5(i::text), 1, 3) || '8' || substr(md5(i::text), 4, 15))::uuid,
       'a3c1e0d2-5b6f-4c1a-9e2d-7f0b1c2d3e4f', 3, 'webhook', 'chain',
       timestamptz '2026-12-18 00:00:00+00' + i * interval '1 ms', 0.4 + (i % 97) / 1000.0, 'ok', 200,
       '{"count_inputs":1,"count_nodes_ran":10,"count_node_inputs":10,"count_node_outputs":10,"count_node_errors":0,'
       '"count_routed":0,"count_queued":10,"count_outputs":1,"count_data_copies":0,"bytes_flow_input":1' || (i % 900 + 100)
       || ',"bytes_flow_output":1' || (i % 800 + 200) || ',"bytes_node_inputs":14' || (i % 900 + 100)
       || ',"bytes_node_outputs":15' || (i % 900 + 100) || ',"bytes_total":32' || (i % 900 + 100)
       || ',"run_start":"2026-12-18T00:00:' || lpad((i / 1000 % 60)::text, 2, '0') || '.' || lpad((i * 7919 % 1000000000)::text, 9, '0')
       || 'Z","run_end":"2026-12-18T00:00:' || lpad((i / 1000 % 60)::text, 2, '0') || '.' || lpad((i * 7919 % 1000000000 + 401234)::text, 9, '0')
       || 'Z","run_duration_sec":0.000' || (401234 + i % 1000) || '}'
FROM generate_series(1, $rows) AS i;
SQL
files=$(( (rows + batch - 1) / batch ))
for f in $(seq 0 $(( files - 1 ))); do
  for form in "${forms[@]}"; do
    psql -qAtX -v ON_ERROR_STOP=1 -d quelta -c "COPY (SELECT * FROM run_history ORDER BY id LIMIT $batch OFFSET $(( f * batch )))
      TO '$work/$form.$f' WITH (FORMAT $form)" >/dev/null
  done
done
"$root/scripts/pg-cluster" stop "$work/pg"

echo "PostgreSQL $("$pgbin/postgres" --version | awk '{print $3}'), $rows rows of W2 summaries in COPYs of $batch"
printf '%-7s | %12s | %9s\n' form "instructions" "per row"
for form in "${forms[@]}"; do
  {
    echo "TRUNCATE run_history"
    for f in $(seq 0 $(( files - 1 ))); do echo "COPY run_history FROM '$work/$form.$f' WITH (FORMAT $form)"; done
  } >"$work/$form.sql"
  as_owner valgrind --tool=callgrind --toggle-collect=DoCopy --callgrind-out-file="$work/callgrind.$form" \
    "$pgbin/postgres" --single -D "$work/pg/data" -c fsync=off -c synchronous_commit=off quelta <"$work/$form.sql" \
    >"$work/$form.log" 2>&1
  total=$(awk '/Collected :/{print $NF}' "$work/$form.log")
  printf '%-7s | %12s | %9.1fk\n' "$form" "$total" "$(awk -v t="$total" -v n="$rows" 'BEGIN{print t / n / 1000}')"
done
