#!/usr/bin/env bash
# Instructions per webhook run, counted by callgrind: figures that a loaded machine leaves
# as they are.
#
# Starts a private PostgreSQL cluster and `quelta server` (as run.sh does) under valgrind's
# callgrind, and behind a webhook each the W2 flow (ten json_set nodes, as run.sh defines
# it) and optionally W1 (one javascript node) and W4 (an http node posting the body to the
# peer's echo server, started for it), once per run_history setting in MODES. For
# each: WARM calls, the counters zeroed, CALLS calls one after another with the peer's
# body, the run history's rows of those calls waited for (so the writer's work counts), the
# counters dumped. Prints the instructions of all the server's threads per call.
#
# Env: QUELTA_BIN (as run.sh), PEER_DIR (for body.json and echo.js), SCENARIOS ("chain"; of
#      "js chain http"), MODES ("on_error none": the default setting, and summaries only),
#      CALLS (300), WARM (50), KEEP=1 keeps the callgrind outputs in the work directory.
set -euo pipefail

bench_name=instructions
# shellcheck source=bench/webhook/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
read -ra scenarios <<<"${SCENARIOS:-chain}"
read -ra modes <<<"${MODES:-on_error none}"
calls=${CALLS:-300}
warm=${WARM:-50}
for tool in valgrind callgrind_control curl jq psql; do command -v "$tool" >/dev/null || die "$tool is missing"; done
peer=${PEER_DIR:-$shared_dir/bench/peer-nodered}
[ -f "$peer/body.json" ] || die "no body.json in $peer"
find_quelta

# The server under callgrind: the wrapper execs valgrind, so its PID is the server's.
real_bin=$QUELTA_BIN
QUELTA_BIN=$work/quelta-callgrind
cat >"$QUELTA_BIN" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file=$work/callgrind.out.%p "$real_bin" "\$@"
EOF
chmod +x "$QUELTA_BIN"
if [[ " ${scenarios[*]} " == *" http "* ]]; then start_echo; fi
start_database_and_quelta

recorded() { psql -qAtX -d quelta -c "SELECT count(*) FROM run_history WHERE webhook_key = '$1'"; }
call() { curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' --data-binary @"$peer/body.json" "$inbound/w/$1"; }

results=()
for s in "${scenarios[@]}"; do
  case $s in
    js) def=$(flow_sum) ;;
    chain) def=$(flow_chain) ;;
    http)
      # shellcheck disable=SC2154  # set by start_echo
      def=$(flow_http "$echo_url") ;;
    *) die "unknown scenario $s" ;;
  esac
  for mode in "${modes[@]}"; do
    key="$s-$mode"
    RUN_HISTORY=$mode create_hook "$key" "bench instructions $key" "$def"
    for _ in $(seq 1 "$warm"); do [ "$(call "$key")" = 200 ] || die "$key did not answer 200"; done
    for _ in $(seq 1 100); do [ "$(recorded "$key")" -ge "$warm" ] && break; sleep 0.2; done
    callgrind_control -z "$quelta_pid" >/dev/null 2>&1
    for _ in $(seq 1 "$calls"); do call "$key" >/dev/null; done
    for _ in $(seq 1 300); do [ "$(recorded "$key")" -ge $((warm + calls)) ] && break; sleep 0.2; done
    [ "$(recorded "$key")" -ge $((warm + calls)) ] || die "$key: the run history did not catch up"
    before=$(ls "$work"/callgrind.out.* | wc -l)
    callgrind_control --dump="$key" "$quelta_pid" >/dev/null 2>&1
    for _ in $(seq 1 100); do [ "$(ls "$work"/callgrind.out.* | wc -l)" -gt "$before" ] && break; sleep 0.1; done
    dump=$(ls -t "$work"/callgrind.out.* | head -1)
    total=$(awk '$1=="summary:" || $1=="totals:" {print $2; exit}' "$dump")
    results+=("$(printf '%-6s | %-9s | %14s | %12.0f' "$s" "$mode" "$total" "$(awk -v t="$total" -v n="$calls" 'BEGIN{print t / n}')")")
    log "$key: $total instructions for $calls calls"
  done
done

{
  echo
  echo "Instructions per webhook call (callgrind, all threads, the history writer's included): $calls calls after $warm"
  echo "quelta: $real_bin; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-6s | %-9s | %14s | %12s\n' flow setting instructions "per call"
  printf '%s\n' "${results[@]}"
}
