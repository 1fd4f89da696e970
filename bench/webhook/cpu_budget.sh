#!/usr/bin/env bash
# The processor budget of W4: processor time per request of each process taking part.
#
# Starts the echo server, a private PostgreSQL cluster and `quelta server` (as run.sh does)
# with W4 (an http node posting the body to the echo server) behind the webhook "http";
# warms both up, then runs wrk -t4 -cCONNECTIONS for DURATION against W4 and against the
# echo server alone with keep-alive (the W4 floor of run.sh), ROUNDS times each. For each run
# it reads the processor time (utime + stime from /proc) of Quelta, of the echo server's
# processes and of wrk, and Quelta's context switches (all its threads), and prints them per
# request. Compare the rows rather than trust one: wall-clock rates move with the machine's
# load (printed). Few connections (CONNECTIONS=8) leave the I/O threads time to sleep between
# requests, as on a quiet machine, so their wake-ups show.
#
# Env: QUELTA_BIN (as run.sh), PEER_DIR (for post.lua and echo.js), ROUNDS (2), DURATION (10s),
#      CONNECTIONS (wrk's, 64; at least 4).
set -euo pipefail

bench_name=cpu_budget
# shellcheck source=bench/webhook/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rounds=${ROUNDS:-2}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
for tool in wrk curl node jq; do command -v "$tool" >/dev/null || die "$tool is missing"; done
peer=${PEER_DIR:-$shared_dir/bench/peer-nodered}
[ -f "$peer/post.lua" ] || die "no post.lua in $peer"
find_quelta

start_echo
start_database_and_quelta
create_hook http "bench W4 http" "$(flow_http "$echo_url")"
ticks=$(getconf CLK_TCK)

# Processor ticks (utime + stime) of PID and its children still running.
ticks_of() {
  local p total=0 stat rest
  for p in "$1" $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    read -r stat 2>/dev/null <"/proc/$p/stat" || continue
    rest=${stat##*) }
    read -ra f <<<"$rest"
    total=$(( total + f[11] + f[12] ))  # fields 14 and 15 of the line: utime, stime
  done
  echo "$total"
}
# Context switches of all PID's threads: voluntary, involuntary, and the voluntary ones of
# the I/O threads ("http io") and of the workers ("http worker").
switches_of() {
  cat "/proc/$1/task/"*/status 2>/dev/null |
    awk '$1=="Name:"{name=$0} $1=="voluntary_ctxt_switches:"{v+=$2; if (name ~ /http io/) io+=$2; if (name ~ /http worker/) w+=$2}
         $1=="nonvoluntary_ctxt_switches:"{n+=$2} END{print v+0, n+0, io+0, w+0}'
}

# One timed run of wrk against URL: prints "requests q_us echo_us wrk_us q_vol q_invol io_vol
# worker_vol" (the processor microseconds and Quelta's switches per request).
measure() {  # URL
  local q0 e0 s0 q1 e1 s1 out times requests
  out=$(mktemp -p "$work")
  q0=$(ticks_of "$quelta_pid"); e0=$(ticks_of "$echo_pid"); read -ra s0 <<<"$(switches_of "$quelta_pid")"
  TIMEFORMAT='%U %S'
  times=$( { time (cd "$peer" && wrk -t4 -c"$connections" -d"$duration" -s post.lua "$1" >"$out"); } 2>&1 )
  q1=$(ticks_of "$quelta_pid"); e1=$(ticks_of "$echo_pid"); read -ra s1 <<<"$(switches_of "$quelta_pid")"
  requests=$(sed -n 's/^RESULT requests=\([0-9]*\).*/\1/p' "$out")
  [ -n "$requests" ] && [ "$requests" -gt 0 ] || die "wrk gave no result: $(cat "$out")"
  awk -v n="$requests" -v q=$((q1 - q0)) -v e=$((e1 - e0)) -v t="$times" -v hz="$ticks" \
      -v v=$((s1[0] - s0[0])) -v i=$((s1[1] - s0[1])) -v io=$((s1[2] - s0[2])) -v wk=$((s1[3] - s0[3])) \
    'BEGIN{split(t, w, " "); printf "%d %.1f %.1f %.1f %.2f %.2f %.2f %.2f\n", n, q*1e6/hz/n, e*1e6/hz/n, (w[1]+w[2])*1e6/n, v/n, i/n, io/n, wk/n}'
  rm -f "$out"
}

# Warm-up: the echo server's compiler and Quelta's workers.
(cd "$peer" && wrk -t4 -c64 -d3s -s post.lua "$echo_url" >/dev/null && wrk -t4 -c64 -d3s -s post.lua "$inbound/w/http" >/dev/null)

rows=()
for r in $(seq 1 "$rounds"); do
  for target in w4 echo; do
    url=$inbound/w/http; [ $target = echo ] && url=$echo_url
    read -r n q e w v i io wk <<<"$(measure "$url")"
    rows+=("$(printf '%-5s | %5s | %9.0f | %8.1f | %8.1f | %8.1f | %9.1f | %7.2f | %7.2f | %7.2f | %7.2f | %s' "$target" "$r" \
      "$(awk -v n="$n" -v d="${duration%s}" 'BEGIN{print n/d}')" "$q" "$e" "$w" \
      "$(awk -v a="$q" -v b="$e" -v c="$w" 'BEGIN{print a+b+c}')" "$v" "$io" "$wk" "$i" "$(cut -d' ' -f1 /proc/loadavg)")")
  done
done

{
  echo
  echo "W4 processor budget: wrk -t4 -c$connections -d$duration; processor µs per request (utime + stime); quelta's context switches"
  echo "per request: voluntary (all threads, the I/O threads', the workers'), involuntary"
  echo "quelta: $QUELTA_BIN; machine: $(nproc) processors"
  printf '%-5s | %5s | %9s | %8s | %8s | %8s | %9s | %7s | %7s | %7s | %7s | %s\n' run round "req/s" quelta echo wrk total \
    "vol" "vol io" "vol wkr" "invol" load
  printf '%s\n' "${rows[@]}"
}
