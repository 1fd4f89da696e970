#!/usr/bin/env bash
# Run history under webhook load: how many runs a minute are recorded, and whether any is
# dropped.
#
# Starts a private PostgreSQL cluster and `quelta server` (as run.sh does) and loads the W1
# flow (one javascript node) behind /w/js with wrk -t4 -cCONNECTIONS (64) for DURATION (60s),
# once per setting of conf.run_history in MODES ("on_error always": summaries of every run and,
# with "always", their data too). After each load it waits for the writer to finish and prints
# the runs answered, the runs recorded, the records dropped (quelta_run_history_dropped_total),
# the answered and recorded runs a minute, and the CPU time PostgreSQL spent (all its
# processes, during the load and the catch-up) per recorded run.
#
# Env: QUELTA_BIN (as run.sh), PEER_DIR (for post.lua), DURATION (60s), CONNECTIONS (64),
#      MODES ("on_error always"), KEEP=1.
set -euo pipefail

bench_name=history
# shellcheck source=bench/webhook/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
duration=${DURATION:-60s}
connections=${CONNECTIONS:-64}
read -ra modes <<<"${MODES:-on_error always}"
for tool in wrk curl jq psql; do command -v "$tool" >/dev/null || die "$tool is missing"; done
peer=${PEER_DIR:-$shared_dir/bench/peer-nodered}
[ -f "$peer/post.lua" ] || die "no post.lua in $peer"
find_quelta
metrics_token=$(head -c 18 /dev/urandom | base64 | tr -d '/+=\n')
export QUELTA_METRICS_TOKEN=$metrics_token
start_database_and_quelta

dropped() { curl -s -H "Authorization: Bearer $metrics_token" "$admin/metrics" | awk '$1=="quelta_run_history_dropped_total"{print $2+0}'; }
# CPU ticks of the cluster so far: the postmaster with its reaped children, and the live ones.
pg_ticks() {
  local main; main=$(head -1 "$work/pg/data/postmaster.pid")
  { awk '{print $14 + $15 + $16 + $17}' "/proc/$main/stat"
    for c in $(pgrep -P "$main"); do awk '{print $14 + $15}' "/proc/$c/stat" 2>/dev/null || true; done
  } | awk '{t += $1} END {print t}'
}
recorded() { psql -qAtX -d quelta -c "SELECT count(*) FROM run_history WHERE webhook_key = '$1'"; }

code='const items = $in.body.items || []; let sum = 0; for (const it of items) { sum += it.n; }
$out = { sum: sum, count: items.length, user: $in.body.user };'
results=()
for mode in "${modes[@]}"; do
  key="js-$mode"
  def=$(jq -nc --argjson n "$(node_def sum javascript 'sum items' "$(jq -nc --arg c "$code" '{code: $c}')" L1)" \
    --arg m "$mode" '{mode: "task", conf: {run_history: $m}, task_levels: [{id: "L1", order: 1, name: "sum"}], nodes: [$n], connections: []}')
  create_hook "$key" "bench history $mode" "$def"
  before=$(dropped)
  ticks_before=$(pg_ticks)
  log "load on /w/$key ($mode) for $duration at $connections connections"
  (cd "$peer" && wrk -t4 -c"$connections" -d"$duration" -s post.lua "$inbound/w/$key") >"$work/wrk-$mode.txt"
  answered=$(sed -n 's/^RESULT //p' "$work/wrk-$mode.txt" | tr ' ' '\n' | awk -F= '$1=="requests"{print $2}')
  secs=$(sed -n 's/^RESULT //p' "$work/wrk-$mode.txt" | tr ' ' '\n' | awk -F= '$1=="duration_s"{print $2}')
  # The writer catches up after the load: wait until the count stops moving.
  last=-1; n=$(recorded "$key")
  while [ "$n" != "$last" ]; do last=$n; sleep 2; n=$(recorded "$key"); done
  lost=$(( $(dropped) - before ))
  pg_us=$(awk -v t="$(( $(pg_ticks) - ticks_before ))" -v hz="$(getconf CLK_TCK)" -v n="$n" 'BEGIN{print n ? t * 1e6 / hz / n : 0}')
  results+=("$(printf '%-9s | %9s | %9s | %8s | %13.0f | %13.0f | %12.1f' "$mode" "$answered" "$n" "$lost" \
    "$(awk -v a="$answered" -v s="$secs" 'BEGIN{print a * 60 / s}')" "$(awk -v a="$n" -v s="$secs" 'BEGIN{print a * 60 / s}')" \
    "$pg_us")")
done

{
  echo
  echo "Run history under load: wrk -t4 -c$connections -d$duration on W1 (POST /w/js-MODE)"
  echo "quelta: $QUELTA_BIN; machine: $(nproc) cores; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-9s | %9s | %9s | %8s | %13s | %13s | %12s\n' setting answered recorded dropped "answered/min" "recorded/min" \
    "pg µs/run"
  printf '%s\n' "${results[@]}"
}
