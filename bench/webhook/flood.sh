#!/usr/bin/env bash
# Floods on one webhook must not hold up the others. Starts a private PostgreSQL cluster,
# `quelta server` (release build) and a local peer that answers after 2 s, all on loopback;
# creates three webhooks: fast (one javascript node), slow (one http node calling the peer)
# and loop (a javascript node that loops until its 1 s limit). Then, bounded in time:
#   A. 200 connections keep requests in flight to slow (each waits 2 s) while the fast webhook
#      and the admin API (GET /api/admin/flow) are measured;
#   B. 80 connections keep loop busy (every processor spinning) while the fast webhook is
#      measured.
# Prints per phase the fast webhook's and the admin API's latency percentiles, the flood's
# answers, the server's peak RSS and its threads.
#
# Env: QUELTA_BIN (see lib.sh), DURATION (measured seconds per phase, 8), KEEP=1 keeps the
#      work directory.
set -euo pipefail

bench_name=flood
# shellcheck source=bench/webhook/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
duration=${DURATION:-8}
for tool in wrk curl node jq; do command -v "$tool" >/dev/null || die "$tool is missing"; done
find_quelta

slow_port=$(free_port)
node "$here/slow_peer.js" "$slow_port" 2000 >"$work/slow-peer.log" 2>&1 &
helper_pids+=("$!")
start_database_and_quelta

fast=$(jq -nc --argjson n "$(node_def js javascript fast '{"code":"$out = {v: 1};"}' L1)" \
  '{mode: "task", task_levels: [{id: "L1", order: 1, name: "one"}], nodes: [$n], connections: []}')
slow=$(jq -nc --argjson n "$(node_def call http slow "$(jq -nc --arg u "http://127.0.0.1:$slow_port/" '{url: $u, method: "GET", timeout_ms: 10000}')" L1)" \
  '{mode: "task", task_levels: [{id: "L1", order: 1, name: "one"}], nodes: [$n], connections: []}')
loop=$(jq -nc --argjson n "$(node_def spin javascript loop '{"code":"while (true) {}"}' L1)" \
  '{mode: "task", task_levels: [{id: "L1", order: 1, name: "one"}], nodes: [$n], connections: []}')
create_hook fast "flood fast" "$fast"
create_hook slow "flood slow" "$slow"
create_hook loop "flood loop" "$loop"
[ "$(curl -s "$inbound/w/fast")" = '{"v":1}' ] || die "the fast webhook does not answer"
log "quelta pid $quelta_pid: admin $admin, inbound $inbound; webhooks fast, slow, loop created"

# wrk's latency distribution line for PCT ("99%") in milliseconds.
percentile_ms() {
  awk -v p="$2" '$1 == p { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000; printf "%.2f", v }' "$1"
}
requests() { awk '/requests in/ {print $1}' "$1"; }
failures() {  # non-2xx answers and socket errors
  awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$1"
}

# PHASE FLOOD_PATH CONNECTIONS: the flood runs for the measured time and two seconds on each
# side; the fast webhook and the admin API are measured in between.
phase() {
  local name=$1 path=$2 conns=$3 out=$work/$1
  sample_rss "$quelta_pid" "$out-rss" &
  sampler_pids+=($!)
  wrk -t4 -c"$conns" -d"$((duration + 4))s" --timeout 15s "$inbound/w/$path" >"$out-flood.txt" &
  local flood=$!
  sleep 2
  wrk -t1 -c4 -d"${duration}s" --latency "$inbound/w/fast" >"$out-fast.txt" &
  local fastw=$!
  wrk -t1 -c2 -d"${duration}s" --latency -H "Authorization: Bearer $token" "$admin/api/admin/flow" >"$out-admin.txt"
  wait "$fastw" "$flood"
  local threads; threads=$(awk '$1=="Threads:"{print $2}' "/proc/$quelta_pid/status")
  kill "${sampler_pids[-1]}" 2>/dev/null || true; wait "${sampler_pids[-1]}" 2>/dev/null || true
  unset 'sampler_pids[-1]'
  printf '%-28s | %5s %-5s | %9s %8s | %8s %8s %8s %7s | %8s %8s | %8s | %s\n' "$name" "$conns" "$path" \
    "$(requests "$out-flood.txt")" "$(failures "$out-flood.txt")" "$(requests "$out-fast.txt")" \
    "$(percentile_ms "$out-fast.txt" 50%)" "$(percentile_ms "$out-fast.txt" 99%)" "$(failures "$out-fast.txt")" \
    "$(percentile_ms "$out-admin.txt" 50%)" "$(percentile_ms "$out-admin.txt" 99%)" \
    "$(awk '{printf "%.1f", $1 / 1024}' "$out-rss")" "$threads"
}

{
  echo
  echo "Floods on one webhook, the fast webhook (4 connections) and GET /api/admin/flow (2) measured for ${duration}s"
  echo "quelta: $QUELTA_BIN (tree at $(git -C "$root" log -1 --format=%h 2>/dev/null || echo '?')); machine: $(nproc) cores"
  printf '%-28s | %-11s | %9s %8s | %8s %8s %8s %7s | %8s %8s | %8s | %s\n' phase "flood" "flood ans" "failed" \
    "fast ans" "p50 ms" "p99 ms" "failed" "admin p50" "p99 ms" "peak MiB" threads
  phase "A: 200 waiting on a 2 s peer" slow 200
  phase "B: 80 looping for 1 s" loop 80
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
}
