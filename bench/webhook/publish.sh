#!/usr/bin/env bash
# Publishing under load: 20 publishes of a new revision of a live flow during 60 s of webhook
# load, against the same load with no publishing.
#
# Starts a private PostgreSQL cluster and `quelta server` (as run.sh does), creates the W1 flow
# (one javascript node) behind the webhook "js", and loads it with wrk (-t4 -c64, the peer's
# post.lua body) twice: DURATION (60s) without publishing, then DURATION while a loop saves and
# publishes a new revision PUBLISHES (20) times, evenly spread. Prints the answers that were
# not 2xx (socket errors too; the goal is 0), the p50/p99/p999 of each run, the time each
# publish request took, and whether the last published revision answers afterwards.
#
# Env: QUELTA_BIN (as run.sh), PEER_DIR (for post.lua), DURATION (60s), PUBLISHES (20), KEEP=1.
set -euo pipefail

bench_name=publish
# shellcheck source=bench/webhook/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
duration=${DURATION:-60s}
publishes=${PUBLISHES:-20}
seconds=${duration%s}
for tool in wrk curl jq; do command -v "$tool" >/dev/null || die "$tool is missing"; done
peer=${PEER_DIR:-$shared_dir/bench/peer-nodered}
[ -f "$peer/post.lua" ] || die "no post.lua in $peer"
find_quelta
start_database_and_quelta

# W1 with a version mark: each publish changes the mark, so each is a new revision.
flow_def() {  # VERSION
  local code="const items = \$in.body.items || []; let sum = 0; for (const it of items) { sum += it.n; }
\$out = { sum: sum, count: items.length, user: \$in.body.user, v: $1 };"
  jq -nc --argjson n "$(node_def sum javascript 'sum items' "$(jq -nc --arg c "$code" '{code: $c}')" L1)" \
    '{mode: "task", name: "bench publish", task_levels: [{id: "L1", order: 1, name: "sum"}], nodes: [$n], connections: []}'
}
create_hook js "bench publish" "$(flow_def 0)"
flow_id=$(api GET /api/admin/flow | jq -r '.[] | select(.name == "bench publish") | .id')
log "quelta pid $quelta_pid, flow $flow_id behind /w/js"

load() {  # OUTFILE
  (cd "$peer" && wrk -t4 -c64 -d"$duration" --latency -s post.lua "$inbound/w/js") >"$1"
  grep -q '^RESULT ' "$1" || die "wrk gave no result: $(cat "$1")"
}
value() {  # FILE KEY
  sed -n 's/^RESULT //p' "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1==k{print $2}'
}
failed() {  # FILE: answers not 2xx, and socket errors
  local non2xx
  non2xx=$(awk '/Non-2xx/{print $NF}' "$1")
  echo $(( ${non2xx:-0} + $(value "$1" err_connect) + $(value "$1" err_read) + $(value "$1" err_write) + $(value "$1" err_timeout) ))
}

(cd "$peer" && wrk -t4 -c64 -d3s -s post.lua "$inbound/w/js") >/dev/null  # warm-up
log "load without publishing ($duration)"
load "$work/steady.txt"

log "load with $publishes publishes ($duration)"
load "$work/publishing.txt" &
wrk_pid=$!
helper_pids+=("$wrk_pid")
gap=$(awk -v s="$seconds" -v n="$publishes" 'BEGIN{print s / (n + 1)}')
publish_ms=()
for v in $(seq 1 "$publishes"); do
  sleep "$gap"
  def=$(api GET "/api/admin/flow/$flow_id" | jq -c --argjson new "$(flow_def "$v")" '.definition | .nodes = $new.nodes')
  api PATCH "/api/admin/flow/$flow_id" "$(jq -nc --arg id "$flow_id" --argjson d "$def" '{id: $id, name: "bench publish", definition: $d}')" >/dev/null
  start=$(date +%s%N)
  rev=$(api GET "/api/admin/flow/activate/$flow_id" | jq -r .active_revision)
  publish_ms+=("$(( ($(date +%s%N) - start) / 1000000 ))")
  [ "$rev" = "$((v + 1))" ] || die "publish $v made active revision $rev"
done
wait "$wrk_pid"
last=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"items":[]}' "$inbound/w/js" | jq -r .v)

{
  echo
  echo "Publishing under load: wrk -t4 -c64 -d$duration on POST /w/js (W1), $publishes publishes every ${gap}s"
  echo "quelta: $QUELTA_BIN; machine: $(nproc) cores; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-18s | %9s | %8s | %7s | %7s | %8s\n' run "req/s" "not 2xx" "p50 ms" "p99 ms" "p999 ms"
  for run in steady publishing; do
    f=$work/$run.txt
    printf '%-18s | %9.0f | %8s | %7.2f | %7.2f | %8.2f\n' "$run" "$(value "$f" rps)" "$(failed "$f")" \
      "$(value "$f" p50_ms)" "$(value "$f" p99_ms)" "$(value "$f" p999_ms)"
  done
  echo "publish request times (ms): ${publish_ms[*]}"
  echo "after the last publish the webhook answers revision mark v=$last (expected $publishes)"
}
