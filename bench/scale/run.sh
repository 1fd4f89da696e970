#!/usr/bin/env bash
# How Quelta's cost grows with the work, beside the benchmark peer where the peer runs the
# same flow. Reuses the webhook bench's start-up (bench/webhook/lib.sh): a private PostgreSQL
# cluster (with pg_stat_statements), `quelta server` (release build), the peer and its echo
# server, each on free loopback ports. Measures, with wrk -t4 -c64:
#   flows   1, 100 and 10,000 active W2 flows (ten json_set nodes) behind as many webhooks
#           s1 .. sN, called round-robin (paths.lua); Quelta only (the peer serves the four
#           flows of its own flow file). Flow 1 and its webhook are made through the admin
#           API; the others are copies of its rows (flow, flow_active, flow_archive,
#           webhook) inserted by one SQL statement, each flow with its own id and name.
#           Each count is warmed up (2 s, and 1 s more per 2,000 flows) before it is
#           measured; the database reads of webhook and active flow rows during the
#           measured runs (pg_stat_statements) show whether the cache held them all.
#   bodies  W2 (/w/chain) with request bodies of 311 B (the peer's body), 10 KB and 100 KB
#           (more items of the same shape), Quelta and the peer alternately.
#   W4      the http node calling the echo server (/w/http), Quelta and the peer.
#   events  a webhook whose flow raises one persistent event per request: events stored
#           per second and lost (answered requests without a stored event), the insert's
#           time inside the database (pg_stat_statements), the webhook's p99 (each answer
#           waits for its event's commit) and the database's share of the CPU time the
#           server and the database used.
#   start   Quelta's start with the 10,000 flows and webhooks in the database: spawn to the
#           first 200 answer of POST /w/s<last>, three times.
# Both systems' answers are checked first. Prints one table; runs are short and repeated
# (ROUNDS), with the load average of each.
#
# Env: QUELTA_BIN, PEER_DIR, PEER_CACHE (see bench/webhook), FLOWS ("1 100 10000"), ROUNDS
#      (3), DURATION (5s), SECTIONS ("flows bodies events start": the sections to run),
#      KEEP=1 keeps the work directory (logs, wrk outputs).
set -euo pipefail

bench_name=scale
# shellcheck source=bench/webhook/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../webhook/lib.sh"
read -ra flow_counts <<<"${FLOWS:-1 100 10000}"
rounds=${ROUNDS:-3}
duration=${DURATION:-5s}
read -ra sections <<<"${SECTIONS:-flows bodies events start}"
section() { [[ " ${sections[*]} " == *" $1 "* ]]; }
body_sizes=(311 10240 102400)
event_type=bench.scale

for tool in wrk curl node npm jq psql; do command -v "$tool" >/dev/null || die "$tool is missing"; done
find_quelta
install_peer
start_echo
pg_preload=pg_stat_statements start_database_and_quelta
psql -qX -d quelta -c 'CREATE EXTENSION IF NOT EXISTS pg_stat_statements' >/dev/null

event_flow=$(jq -nc --argjson n "$(node_def ev event 'raise' "$(jq -nc --arg t "$event_type" '{type: $t, persistent: true}')")" \
  '{mode: "graph", nodes: [$n], connections: []}')
create_hook chain "scale W2 chain" "$(flow_chain)"
create_hook http "scale W4 http" "$(flow_http "$echo_url")"
create_hook event "scale event" "$event_flow"
create_hook s1 "scale 1" "$(flow_chain)"
template_id=$(psql -qXAt -d quelta -c "SELECT flow_id FROM webhook WHERE key = 's1'")
[[ "$template_id" =~ ^[0-9a-f-]{36}$ ]] || die "no flow behind webhook s1"
start_peer

# ---- bodies and checks ----------------------------------------------------------------------

# body-SIZE.json: the peer's body with as many items of its shape as reach SIZE bytes.
make_body() {  # SIZE
  local out=$work/body-$1.json
  if [ "$1" = 311 ]; then cp "$peer/body.json" "$out"; return; fi
  jq -c --argjson size "$1" '. as $b
    | reduce range(11; 100000) as $i ({items: $b.items, len: ($b | tostring | length)};
        if .len >= $size then . else {n: $i, name: "item-\($i)"} as $it | .items += [$it] | .len += ($it | tostring | length) + 1 end)
    | $b + {items: .items}' "$peer/body.json" >"$out"
}
for size in "${body_sizes[@]}"; do make_body "$size"; done

# W2's answer: the body with s1 .. s10 set to 1 .. 10.
check_chain() {  # URL BODYFILE WHO
  local got=$work/check.json code
  code=$(post_body "$1" "$2" "$got")
  [ "$code" = 200 ] && jq -e --slurpfile b "$2" '. == ($b[0] + ([range(1; 11)] | map({key: "s\(.)", value: .}) | from_entries))' "$got" >/dev/null ||
    die "$3 $1 with $(basename "$2") answered $code $(head -c 300 "$got")"
}
for size in "${body_sizes[@]}"; do
  check_chain "$inbound/w/chain" "$work/body-$size.json" quelta
  check_chain "$peer_url/w/chain" "$work/body-$size.json" peer
done
check_chain "$inbound/w/s1" "$peer/body.json" quelta
for sys in quelta peer; do
  base=$inbound; [ $sys = peer ] && base=$peer_url
  code=$(post_body "$base/w/http" "$peer/body.json" "$work/check-$sys-http.json")
  (cd "$peer" && node check.js http "$code" "$work/check-$sys-http.json" >/dev/null 2>&1) || die "$sys /w/http answered $code"
done
log "both systems answer W2 with every body and W4 alike"

# ---- flows behind as many webhooks ----------------------------------------------------------

seeded=1
# Flows and webhooks seeded+1 .. N as copies of flow 1's rows, in one statement.
seed_flows() {  # N
  [ "$1" -gt "$seeded" ] || return 0
  psql -qX -v ON_ERROR_STOP=1 -d quelta -v tmpl="$template_id" -v first=$((seeded + 1)) -v last="$1" >/dev/null <<'SQL'
WITH src AS (SELECT * FROM flow WHERE id = :'tmpl'),
n AS MATERIALIZED (SELECT k, gen_random_uuid() AS id, 'scale ' || k AS name FROM generate_series(:first::int, :last::int) k),
f AS (INSERT INTO flow (id, name, description, mode, definition, definition_version, revision, active, active_revision, tags)
      SELECT n.id, n.name, src.description, src.mode, src.definition || jsonb_build_object('id', n.id, 'name', n.name),
             src.definition_version, src.revision, src.active, src.active_revision, src.tags
      FROM n, src RETURNING id, mode, definition, revision),
a AS (INSERT INTO flow_active (flow_id, mode, definition, revision) SELECT id, mode, definition, revision FROM f),
r AS (INSERT INTO flow_archive (flow_id, revision, mode, definition) SELECT id, revision, mode, definition FROM f)
INSERT INTO webhook (key, flow_id, auth_token, output)
SELECT 's' || n.k, n.id, w.auth_token, w.output FROM n, webhook w WHERE w.flow_id = :'tmpl';
SQL
  seeded=$1
}

sql() { psql -qXAt -d quelta -c "$1"; }
row_reads() {
  sql "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query ILIKE '%FROM webhook%' OR query ILIKE '%FROM flow_active%'"
}
section flows && for n in "${flow_counts[@]}"; do
  seed_flows "$n"
  check_chain "$inbound/w/s$n" "$peer/body.json" quelta
  (cd "$peer" && wrk -t4 -c64 -d$((2 + n / 2000))s -s "$here/paths.lua" "$inbound" -- /w/s "$peer/body.json" "$n" 4) >/dev/null
  for r in $(seq 1 "$rounds"); do
    sql 'SELECT pg_stat_statements_reset()' >/dev/null
    load_wrk "$quelta_pid" "$work/wrk-flows-$n-$r.txt" "quelta flows-$n $r" -t4 -c64 -d"$duration" --latency \
      -s "$here/paths.lua" "$inbound" -- /w/s "$peer/body.json" "$n" 4
    echo "$n $(row_reads)" >>"$work/flow-reads.txt"
  done
  log "$n flows done (load $(cut -d' ' -f1-3 /proc/loadavg))"
done

# ---- body sizes through W2, and W4 ----------------------------------------------------------

section bodies && for r in $(seq 1 "$rounds"); do
  for size in "${body_sizes[@]}"; do
    load_wrk "$quelta_pid" "$work/wrk-quelta-body-$size-$r.txt" "quelta body-$size $r" -t4 -c64 -d"$duration" --latency \
      -s "$here/paths.lua" "$inbound" -- /w/chain "$work/body-$size.json"
    load_wrk "$peer_pid" "$work/wrk-peer-body-$size-$r.txt" "peer body-$size $r" -t4 -c64 -d"$duration" --latency \
      -s "$here/paths.lua" "$peer_url" -- /w/chain "$work/body-$size.json"
  done
  load_wrk "$quelta_pid" "$work/wrk-quelta-w4-$r.txt" "quelta w4 $r" -t4 -c64 -d"$duration" --latency -s post.lua "$inbound/w/http"
  load_wrk "$peer_pid" "$work/wrk-peer-w4-$r.txt" "peer w4 $r" -t4 -c64 -d"$duration" --latency -s post.lua "$peer_url/w/http"
  log "bodies and W4 round $r done (load $(cut -d' ' -f1-3 /proc/loadavg))"
done

# ---- one persistent event per request -------------------------------------------------------

stored_events() { sql "SELECT count(*) FROM event WHERE event_type = '$event_type'"; }
# CPU ticks (user + system) of a process, and of the cluster's postmaster with its children.
ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo 0; }
pg_ticks() {
  local master t=0 p
  master=$(head -1 "$work/pg/data/postmaster.pid")
  for p in $master $(cat "/proc/$master/task/$master/children" 2>/dev/null); do t=$((t + $(ticks "$p"))); done
  echo "$t"
}
section events && for r in $(seq 1 "$rounds"); do
  sql 'SELECT pg_stat_statements_reset()' >/dev/null
  before=$(stored_events); q0=$(ticks "$quelta_pid"); p0=$(pg_ticks)
  load_wrk "$quelta_pid" "$work/wrk-events-$r.txt" "quelta events $r" -t4 -c64 -d"$duration" --latency \
    -s "$here/paths.lua" "$inbound" -- /w/event "$peer/body.json"
  # The last events may still be on their way to the table: wait until the count holds.
  last=-1
  for _ in $(seq 1 100); do now=$(stored_events); [ "$now" = "$last" ] && break; last=$now; sleep 0.2; done
  q1=$(ticks "$quelta_pid"); p1=$(pg_ticks)
  answered=$(awk -v s="quelta events $r" 'index($0, s" ") == 1 { for (i = 1; i <= NF; i++) { split($i, kv, "=");
    if (kv[1] == "requests") n = kv[2]; if (kv[1] == "non2xx") n -= kv[2] } } END { print n + 0 }' "$work/results.txt")
  insert=$(sql "SELECT coalesce(sum(calls), 0) || ' ' || coalesce(round(sum(total_exec_time)::numeric, 1), 0)
    FROM pg_stat_statements WHERE query ILIKE 'INSERT INTO%event%'")
  echo "events $r answered=$answered stored=$((now - before)) calls=${insert% *} exec_ms=${insert#* } quelta_ticks=$((q1 - q0)) pg_ticks=$((p1 - p0)) dropped=$(grep -c '\[events\] dropped' "$work/quelta-1.log" || true) load=$(cut -d' ' -f1 /proc/loadavg)" >>"$work/events.txt"
done

# ---- start-up with every flow in the database -----------------------------------------------

stop_quelta
cold=()
section start && seed_flows "${flow_counts[-1]}" && time_cold_starts "$inbound/w/s$seeded"

# ---- the table ------------------------------------------------------------------------------

row() {  # LABEL SYSTEM SCENARIO [RELATIVE_TO_RPS]
  local rps p50 p99 rss rel=""
  rps=$(field "$2" "$3" rps | median); p50=$(field "$2" "$3" p50_ms | median); p99=$(field "$2" "$3" p99_ms | median)
  rss=$(field "$2" "$3" rss_kb | maxof)
  [ -n "${4:-}" ] && rel=$(awk -v a="$rps" -v b="$4" 'BEGIN{printf "%.0f%%", 100 * a / b}')
  printf '%-22s | %-7s | %9.0f | %7.2f | %7.2f | %9.1f | %6s | %7s | %s\n' "$1" "$2" "$rps" "$p50" "$p99" \
    "$(awk -v k="$rss" 'BEGIN{print k/1024}')" "$(errors "$2" "$3")" "$rel" \
    "$(awk -v s="$2 $3 " 'index($0, s) == 1 { for (i = 1; i <= NF; i++) if ($i ~ /^(rps|load)=/) { split($i, kv, "="); printf "%s%s", (kv[1] == "rps" ? sprintf("%.0f", kv[2]) : "@" kv[2]), (kv[1] == "rps" ? "" : " ") } }' "$work/results.txt")"
  last_rps=$rps
}
ratio_row() {  # QUELTA_SCENARIO PEER_SCENARIO
  printf '%-22s | %-7s | %8.1fx | %7s | %6.2fx |\n' "" "Q/peer" \
    "$(awk -v a="$(field quelta "$1" rps | median)" -v b="$(field peer "$1" rps | median)" 'BEGIN{print a/b}')" "" \
    "$(awk -v a="$(field quelta "$1" p99_ms | median)" -v b="$(field peer "$1" p99_ms | median)" 'BEGIN{print a/b}')"
}
{
  echo
  echo "Scale: wrk -t4 -c64 -d$duration per run, median of $rounds runs; peak RSS = largest VmRSS sampled under load"
  echo "quelta: $QUELTA_BIN (built $(date -r "$QUELTA_BIN" '+%F %T'), tree at $(git -C "$root" log -1 --format=%h 2>/dev/null || echo '?'))"
  echo "machine: $(nproc) cores; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-22s | %-7s | %9s | %7s | %7s | %9s | %6s | %7s | %s\n' scenario system "req/s" "p50 ms" "p99 ms" "peak MiB" errors "vs 1st" "req/s@load per run"
  printf -- '-----------------------+---------+-----------+---------+---------+-----------+--------+---------+-------------------\n'
  first=""
  section flows && for n in "${flow_counts[@]}"; do
    row "W2 on $n flows" quelta "flows-$n" "$first"
    [ -n "$first" ] || first=$last_rps
  done
  section bodies && for size in "${body_sizes[@]}"; do
    label="W2 body $size B"; [ "$size" -ge 1024 ] && label="W2 body $((size / 1024)) KB"
    row "$label" quelta "body-$size"; row "" peer "body-$size"; ratio_row "body-$size"
  done
  section bodies && { row "W4 http node" quelta w4; row "" peer w4; ratio_row w4; }
  if section flows; then
    printf 'database reads of webhook and active flow rows during the measured runs:'
    for n in "${flow_counts[@]}"; do printf ' %s flows: %s;' "$n" "$(awk -v n="$n" '$1 == n {printf "%s ", $2}' "$work/flow-reads.txt")"; done
    echo
  fi
  if section events; then
    echo
    echo "one persistent event per request (wrk -t4 -c64 -d$duration):"
    printf '  %-5s | %9s | %9s | %6s | %8s | %7s | %19s | %14s | %13s | %s\n' run answered stored lost "stored/s" "p99 ms" "db us/event / stmts" "db busy (cores)" "db CPU share" load
    while read -r _ r rest; do
      declare -A e=()
      for kv in $rest; do e[${kv%%=*}]=${kv#*=}; done
      secs=$(awk -v s="quelta events $r " 'index($0, s) == 1 { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "duration_s") print kv[2] } }' "$work/results.txt")
      p99=$(awk -v s="quelta events $r " 'index($0, s) == 1 { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "p99_ms") print kv[2] } }' "$work/results.txt")
      printf '  %-5s | %9s | %9s | %6s | %8.0f | %7.2f | %19s | %14s | %12.0f%% | %s\n' "$r" "${e[answered]}" "${e[stored]}" \
        "$((e[answered] > e[stored] ? e[answered] - e[stored] : 0))" "$(awk -v n="${e[stored]}" -v s="$secs" 'BEGIN{print n/s}')" "$p99" \
        "$(awk -v t="${e[exec_ms]}" -v n="${e[stored]}" -v c="${e[calls]}" 'BEGIN{printf "%.1f / %d", n ? 1000*t/n : 0, c}')" \
        "$(awk -v t="${e[exec_ms]}" -v s="$secs" 'BEGIN{printf "%.2f", t/1000/s}')" \
        "$(awk -v p="${e[pg_ticks]}" -v q="${e[quelta_ticks]}" 'BEGIN{print (p+q) ? 100*p/(p+q) : 0}')" "${e[load]}"
      unset e
    done <"$work/events.txt"
    echo "  (lost = 2xx answers without a stored event, 0 when wrk's last answers, not counted, stored more; server log lines about dropped events so far: $(tail -1 "$work/events.txt" | sed 's/.*dropped=\([0-9]*\).*/\1/'))"
  fi
  if section start; then
    echo
    echo "quelta start with $seeded flows and webhooks (spawn -> first 200 from POST /w/s$seeded), ms: ${cold[*]}; median $(echo "${cold[*]}" | median)"
  fi
  echo "peer start (spawn -> first 200 from POST /w/js, its four flows), ms: $peer_cold_ms"
}
