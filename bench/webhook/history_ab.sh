#!/usr/bin/env bash
# What the run history's setting costs the webhook flows, A against B in one server.
#
# Starts a private PostgreSQL cluster and `quelta server` (as run.sh does) and creates W1-W3
# (as run.sh defines them) behind a webhook each, once per run_history setting in MODES
# ("on_error none": the default, which records a summary of every run and the data of failed
# ones, and summaries only). Each round loads every flow under every setting in turn with
# wrk -t4 -c64 for DURATION (10s), the settings of one flow back to back (in the opposite
# order every other round), so that a change of the machine's load falls on both. Prints the
# median req/s and p99 of ROUNDS (6) rounds per flow and setting, and the median of each
# round's ratio of a setting's req/s to the last setting's.
#
# Env: QUELTA_BIN (as run.sh), PEER_DIR (for post.lua), MODES ("on_error none"), ROUNDS (6),
#      DURATION (10s), KEEP=1.
set -euo pipefail

bench_name=history_ab
# shellcheck source=bench/webhook/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
read -ra modes <<<"${MODES:-on_error none}"
rounds=${ROUNDS:-6}
duration=${DURATION:-10s}
for tool in wrk curl jq; do command -v "$tool" >/dev/null || die "$tool is missing"; done
peer=${PEER_DIR:-$shared_dir/bench/peer-nodered}
[ -f "$peer/post.lua" ] || die "no post.lua in $peer"
find_quelta
start_database_and_quelta

flows=(js chain branch)
declare -A names=([js]="W1 js (1 javascript node)" [chain]="W2 chain (10 json_set)" [branch]="W3 branch (condition)")
for f in "${flows[@]}"; do
  case $f in
    js) def=$(flow_sum) ;;
    chain) def=$(flow_chain) ;;
    branch) def=$(flow_branch) ;;
  esac
  for mode in "${modes[@]}"; do RUN_HISTORY=$mode create_hook "$f-$mode" "bench ab $f $mode" "$def"; done
done

for r in $(seq 1 "$rounds"); do
  order=("${modes[@]}")
  (( r % 2 )) || order=($(printf '%s\n' "${modes[@]}" | tac))
  for f in "${flows[@]}"; do
    for mode in "${order[@]}"; do
      load_wrk "$quelta_pid" "$work/wrk-$f-$mode-$r.txt" "$mode $f $r" -t4 -c64 -d"$duration" -s post.lua "$inbound/w/$f-$mode"
    done
  done
  log "round $r done (load $(cut -d' ' -f1-3 /proc/loadavg))"
done

{
  echo
  echo "Run history settings A/B: wrk -t4 -c64 -d$duration, median of $rounds rounds, settings back to back"
  echo "quelta: $QUELTA_BIN; machine: $(nproc) cores; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "per-run loads: $(awk '{for(i=4;i<=NF;i++){split($i,kv,"="); if(kv[1]=="load") printf "%s ", kv[2]}}' "$work/results.txt")"
  printf '%-26s | %-9s | %8s | %8s | %7s | %s\n' flow setting req/s "p99 ms" "vs ${modes[-1]}" "req/s per round"
  for f in "${flows[@]}"; do
    for mode in "${modes[@]}"; do
      # The rounds' values come in the same order for every setting.
      ratio=$(paste -d' ' <(field "$mode" "$f" rps | tr ' ' '\n' | grep -v '^$') \
        <(field "${modes[-1]}" "$f" rps | tr ' ' '\n' | grep -v '^$') | awk '{print $1 / $2}' | median)
      printf '%-26s | %-9s | %8.0f | %8.2f | %6.1f%% | %s\n' "${names[$f]}" "$mode" "$(field "$mode" "$f" rps | median)" \
        "$(field "$mode" "$f" p99_ms | median)" "$(awk -v q="$ratio" 'BEGIN{print (q - 1) * 100}')" "$(field "$mode" "$f" rps)"
    done
  done
}
