#!/usr/bin/env bash
# Webhook load, Quelta side by side with the benchmark peer.
#
# Starts a private PostgreSQL cluster, `quelta server` (release build) and the peer, each on
# free loopback ports, and the peer's echo server; creates in Quelta, through the admin API,
# the four flows the peer defines (W1: one javascript node summing the body's items; W2: ten
# json_set nodes each setting one property of the body; W3: a condition on body.user choosing
# one of two nodes that set "branch"; W4: an http node posting the body to the local echo
# server and answering its JSON answer) and W5 (W4 over HTTPS to an echo server with a
# self-signed certificate, allowInsecureCertificates; the peer's copy of its flows gets the
# same flow) behind the webhooks js, chain, branch, http and https;
# checks that both systems answer the same results; loads each endpoint with wrk (-t4 -c64
# -d10s, the peer's post.lua body) alternately, three rounds (the echo server warmed up first
# with 3 s of its own load, then each endpoint of both systems with 2 s); beside W2 a bare
# handler on Quelta's listener stack answering a fixed body (the HTTP layer's bench server: the
# machine's ceiling), beside W4 the echo server alone with a new connection per request and
# with keep-alive (the floors of an http node that connects per call and of one that reuses
# its connections); then measures Quelta's cold start to its first answered webhook on the
# existing database. PEERS="nodered n8n" also runs the n8n peer's own benchmark (W1-W3, its
# rounds after these) and adds its rows. Prints one table.
#
# Env: QUELTA_BIN (default: BUILD_DIR/quelta, BUILD_DIR = QUELTA_BUILD_DIR or build-webhook,
#      configured and built as Release when the binary is missing), PEER_DIR (the peer's
#      files, read-only; default ../shared/bench/peer-nodered beside the checkout), PEER_CACHE (where the
#      peer's npm ci result is kept between runs), ROUNDS (3), DURATION (10s), SCENARIOS (the
#      endpoints loaded, of "js chain branch http https"; all by default), PEERS (of "nodered
#      n8n"; default nodered), RUN_HISTORY (each flow's run history setting, see lib.sh
#      create_hook; default the flows' own), N8N_PEER_DIR (the n8n peer's files; default
#      ../shared/bench/peer-n8n beside the checkout), CEILING_BIN (the bare handler server;
#      default the HTTP layer's bench server beside QUELTA_BIN), KEEP=1 keeps
#      the work directory (logs, wrk outputs), HOLD=1 stops after the checks and leaves both
#      servers running (their addresses in WORK/hold.env) until interrupted.
set -euo pipefail

bench_name=webhook
# shellcheck source=bench/webhook/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
read -ra scenarios <<<"${SCENARIOS:-js chain branch http https}"
for s in "${scenarios[@]}"; do [[ " js chain branch http https " == *" $s "* ]] || die "unknown scenario $s"; done
read -ra peers <<<"${PEERS:-nodered}"
for p in "${peers[@]}"; do [[ " nodered n8n " == *" $p "* ]] || die "unknown peer $p"; done
[[ " ${peers[*]} " == *" nodered "* ]] || die "PEERS must hold nodered (the peer loaded beside every scenario)"

for tool in wrk curl node npm jq; do command -v "$tool" >/dev/null || die "$tool is missing"; done
find_quelta
find_ceiling
install_peer

# ---- the echo server, PostgreSQL and Quelta -------------------------------------------------

start_echo
start_echo_https
start_ceiling
start_database_and_quelta

# The flows. A created flow gets an id of its own.
create_hook js "bench W1 js" "$(flow_sum)"
create_hook chain "bench W2 chain" "$(flow_chain)"
create_hook branch "bench W3 branch" "$(flow_branch)"
create_hook http "bench W4 http" "$(flow_http "$echo_url")"
create_hook https "bench W5 https" "$(flow_http "$echo_https_url" true)"
log "quelta pid $quelta_pid: admin $admin, inbound $inbound; webhooks js, chain, branch, http, https created"

# ---- the peer -------------------------------------------------------------------------------

start_peer

# ---- same answers from both -----------------------------------------------------------------

base_url() {  # SYSTEM: the address its webhooks answer on
  if [ "$1" = peer ]; then echo "$peer_url"; else echo "$inbound"; fi
}

sed 's/"user":"bench"/"user":"other"/' "$peer/body.json" >"$work/body-other.json"
for sys in quelta peer; do
  base=$(base_url $sys)
  for s in js chain branch http https branch-b; do
    body=$peer/body.json; path=$s; want=$s
    [ $s = branch-b ] && { body=$work/body-other.json; path=branch; }
    [ $s = https ] && want=http  # the same echo answer
    code=$(post_body "$base/w/$path" "$body" "$work/check-$sys-$s.json")
    (cd "$peer" && node check.js "$want" "$code" "$work/check-$sys-$s.json" >/dev/null 2>"$work/check.err") ||
      die "$sys /w/$path answered $code $(cat "$work/check-$sys-$s.json"): $(grep -m1 Error "$work/check.err")"
  done
done
log "both systems answer the same results for js, chain, branch (both ways), http, https"

# HOLD=1: leave both running for profiling by hand, until interrupted.
if [ "${HOLD:-}" = 1 ]; then
  echo "quelta_pid=$quelta_pid inbound=$inbound peer_pid=$peer_pid peer=$peer_url" | tee "$work/hold.env"
  while kill -0 "$quelta_pid" 2>/dev/null; do sleep 1; done
  exit 0
fi

# ---- load -----------------------------------------------------------------------------------

run_load() {  # SYSTEM SCENARIO ROUND
  local pid=$quelta_pid base
  base=$(base_url "$1")
  [ "$1" = peer ] && pid=$peer_pid
  load_wrk "$pid" "$work/wrk-$1-$2-$3.txt" "$1 $2 $3" -t4 -c64 -d"$duration" --latency -s post.lua "$base/w/$2"
}
# The echo server alone: each request on a connection of its own (the floor of a client that
# connects per call), and on kept connections (the floor of one that reuses them).
run_echo_load() {  # ROUND
  # shellcheck disable=SC2154  # set by start_echo
  load_wrk "$echo_pid" "$work/wrk-echo-http-$1.txt" "echo http $1" -t4 -c64 -d"$duration" --latency -s post.lua \
    -H "Connection: close" "$echo_url"
  load_wrk "$echo_pid" "$work/wrk-echo-keepalive-$1.txt" "echo keepalive $1" -t4 -c64 -d"$duration" --latency \
    -s post.lua "$echo_url"
}
# The bare handler on the same listener stack, answering a fixed body: the machine's ceiling.
run_ceiling_load() {  # ROUND
  # shellcheck disable=SC2154  # set by start_ceiling
  load_wrk "$ceiling_pid" "$work/wrk-ceiling-chain-$1.txt" "ceiling chain $1" -t4 -c64 -d"$duration" --latency \
    -s post.lua "$ceiling_url"
}

# The echo server runs on Node.js, whose compiler warms up under its first seconds of load:
# Quelta's W4 comes first in each round, so without this its first round alone paid for it.
if [[ " ${scenarios[*]} " == *" http "* ]]; then
  wrk -t4 -c64 -d3s -s "$peer/post.lua" -H "Connection: close" "$echo_url" >/dev/null
fi
if [[ " ${scenarios[*]} " == *" https "* ]]; then
  wrk -t4 -c64 -d3s -s "$peer/post.lua" "$echo_https_url" >/dev/null
fi

# Each endpoint of both systems is warmed up before the rounds, unmeasured: the peer's compiler,
# and the script context that each of Quelta's workers makes on its first script, are paid for
# here rather than by the first round alone (its p999 was 20-25 ms against 7-8 ms after).
for s in "${scenarios[@]}"; do
  for sys in quelta peer; do
    (cd "$peer" && wrk -t4 -c64 -d2s -s post.lua "$(base_url $sys)/w/$s") >/dev/null
  done
done

log "load: $rounds rounds of wrk -t4 -c64 -d$duration per endpoint, Quelta and the peer alternately"
for r in $(seq 1 "$rounds"); do
  for s in "${scenarios[@]}"; do
    run_load quelta "$s" "$r"
    run_load peer "$s" "$r"
    [ "$s" = http ] && run_echo_load "$r"
    [ "$s" = chain ] && run_ceiling_load "$r"
  done
  log "round $r done (load $(cut -d' ' -f1-3 /proc/loadavg))"
done
quelta_hwm=$(status_kb "$quelta_pid" VmHWM); peer_hwm=$(status_kb "$peer_pid" VmHWM)
quelta_threads=$(awk '$1=="Threads:"{print $2}' "/proc/$quelta_pid/status")

# ---- the n8n peer, its own benchmark, while Quelta is idle -------------------------------------

if [[ " ${peers[*]} " == *" n8n "* ]]; then
  n8n_dir=${N8N_PEER_DIR:-$shared_dir/bench/peer-n8n}
  [ -x "$n8n_dir/bench.sh" ] || die "no n8n peer at $n8n_dir"
  log "the n8n peer: $rounds rounds of its own benchmark (the first run installs it, a few minutes)"
  # A failed run (it picks its ports at random and may meet one taken meanwhile) costs its rows only.
  if ROUNDS=$rounds DURATION=$duration OUT_DIR=$work/n8n "$n8n_dir/bench.sh" >"$work/n8n.log" 2>&1; then
    # Its lines ("SCENARIO ROUND k=v...") as this table's ("n8n SCENARIO ROUND k=v...").
    sed 's/^/n8n /' "$work/n8n/results.txt" >>"$work/results.txt"
  else
    tail -5 "$work/n8n.log" >&2
    log "warning: the n8n peer's benchmark failed: no n8n rows"
  fi
fi

# ---- Quelta cold start on the existing database ----------------------------------------------

stop_quelta
time_cold_starts "$inbound/w/js"

# ---- the table ------------------------------------------------------------------------------

declare -A names=([js]="W1 js (1 javascript node)" [chain]="W2 chain (10 json_set)" [branch]="W3 branch (condition)"
                  [http]="W4 http (echo peer call)" [https]="W5 https (echo over TLS)")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{if (b > 0) printf "%.2f", a/b; else print "-"}'; }  # "-": nothing to divide by
floor_row() {  # LABEL SYSTEM SCENARIO
  printf '%-27s | %-7s | %9.0f | %7.2f | %7.2f | %9s | %6s | %s\n' "$1" "$2" \
    "$(field "$2" "$3" rps | median)" "$(field "$2" "$3" p50_ms | median)" "$(field "$2" "$3" p99_ms | median)" "" \
    "$(errors "$2" "$3")" "$(field "$2" "$3" rps | awk '{for(i=1;i<=NF;i++) printf "%.0f ", $i}')"
}
{
  echo
  echo "Webhook load: wrk -t4 -c64 -d$duration, median of $rounds rounds; peak RSS = largest VmRSS sampled under load; run history: ${RUN_HISTORY:-as each flow sets it}"
  echo "quelta: $QUELTA_BIN (built $(date -r "$QUELTA_BIN" '+%F %T'), tree at $(git -C "$root" log -1 --format=%h 2>/dev/null || echo '?'))"
  echo "machine: $(nproc) cores; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); per-round loads: $(awk '{print $NF}' "$work/results.txt" | sed 's/load=//' | tr '\n' ' ')"
  printf '%-27s | %-7s | %9s | %7s | %7s | %9s | %6s | %s\n' scenario system "req/s" "p50 ms" "p99 ms" "peak MiB" errors "req/s per round"
  printf -- '----------------------------+---------+-----------+---------+---------+-----------+--------+----------------\n'
  for s in "${scenarios[@]}"; do
    for sys in quelta peer; do
      rps=$(field $sys $s rps | median); p50=$(field $sys $s p50_ms | median); p99=$(field $sys $s p99_ms | median)
      rss=$(field $sys $s rss_kb | maxof)
      printf '%-27s | %-7s | %9.0f | %7.2f | %7.2f | %9.1f | %6s | %s\n' "${names[$s]}" $sys "$rps" "$p50" "$p99" \
        "$(awk -v k="$rss" 'BEGIN{print k/1024}')" "$(errors $sys $s)" "$(field $sys $s rps | awk '{for(i=1;i<=NF;i++) printf "%.0f ", $i}')"
      eval "${sys}_rps=$rps ${sys}_p99=$p99 ${sys}_rss=$rss"
    done
    # shellcheck disable=SC2154
    printf '%-27s | %-7s | %8.1fx | %7s | %6.2fx | %8.2fx | %6s |\n' "" "Q/peer" \
      "$(awk -v a="$quelta_rps" -v b="$peer_rps" 'BEGIN{print a/b}')" "" \
      "$(awk -v a="$quelta_p99" -v b="$peer_p99" 'BEGIN{print a/b}')" \
      "$(awk -v a="$quelta_rss" -v b="$peer_rss" 'BEGIN{print a/b}')" ""
    if [ -n "$(field n8n "$s" rps)" ]; then
      n8n_rps=$(field n8n "$s" rps | median); n8n_p99=$(field n8n "$s" p99_ms | median); n8n_rss=$(field n8n "$s" rss_kb | maxof)
      printf '%-27s | %-7s | %9.0f | %7.2f | %7.2f | %9.1f | %6s | %s\n' "" n8n "$n8n_rps" "$(field n8n "$s" p50_ms | median)" \
        "$n8n_p99" "$(awk -v k="$n8n_rss" 'BEGIN{print k/1024}')" "$(errors n8n "$s")" \
        "$(field n8n "$s" rps | awk '{for(i=1;i<=NF;i++) printf "%.0f ", $i}')"
      printf '%-27s | %-7s | %8sx | %7s | %6sx | %8sx | %6s |\n' "" "Q/n8n" "$(ratio "$quelta_rps" "$n8n_rps")" "" \
        "$(ratio "$quelta_p99" "$n8n_p99")" "$(ratio "$quelta_rss" "$n8n_rss")" ""
    fi
    if [ "$s" = chain ]; then
      floor_row "  bare handler (ceiling)" ceiling chain
      echo "  W2 at $(awk -v a="$quelta_rps" -v b="$(field ceiling chain rps | median)" 'BEGIN{printf "%.0f", 100*a/b}')% of the ceiling's req/s"
    fi
    if [ "$s" = http ]; then
      floor_row "  echo alone, conn. per req" echo http
      floor_row "  echo alone, keep-alive" echo keepalive
      echo "  W4 at $(awk -v a="$quelta_rps" -v b="$(field echo keepalive rps | median)" 'BEGIN{printf "%.0f", 100*a/b}')% of the echo server alone with keep-alive"
    fi
  done
  echo
  echo "process peak RSS (VmHWM) after all load: quelta $(awk -v k="$quelta_hwm" 'BEGIN{printf "%.1f", k/1024}') MiB ($quelta_threads threads), peer $(awk -v k="$peer_hwm" 'BEGIN{printf "%.1f", k/1024}') MiB"
  echo "quelta cold start (spawn -> first 200 from POST /w/js, existing database), ms: ${cold[*]}; median $(echo "${cold[*]}" | median)"
  echo "peer start (spawn -> first 200 from POST /w/js), ms: $peer_cold_ms"
}
