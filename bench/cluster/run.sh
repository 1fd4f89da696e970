#!/usr/bin/env bash
# Several servers on one database behind HAProxy.
#
# Starts a private PostgreSQL cluster and, for N in SIZES (1 2 4), N copies of `quelta
# server` on it behind HAProxy (Debian's, health checks on /readyz); loads the webhooks W1
# (one javascript node) and W2 (ten json_set nodes) through HAProxy with wrk (-t2 -c64
# -dDURATION, the peer's post.lua body), ROUNDS rounds each, and prints the scaling
# efficiency: the throughput of N servers against N times that of one server on one
# processor (rps(N) / (N x rps(1)); the goal is at least 85% at 4). Then, with the largest
# N: the time a flow update through one server takes to reach every server (each polled
# directly; the goal is within 100 ms), and a fault row: three servers under W-event load
# (a flow storing one persistent event per call), one killed with SIGKILL halfway,
# HAProxy's errors counted and every answered call's event looked for.
#
# Processor layout (taskset; the defaults fit 8 processors, and the sets must not overlap):
#   SERVER_CPUS  "0 1 2 3"  server i on the i-th processor of the list, one each
#   PG_CPUS      "4"        PostgreSQL, every process of it (backends inherit it)
#   HAPROXY_CPUS "5,6"      HAProxy, one thread per processor listed
#   WRK_CPUS     "7"        wrk's two threads
# So one server has one processor whatever N is, and nothing else competes for the servers'
# processors: the efficiency measures the servers, not the machine. HAProxy gets two: on one,
# its thread was 80-90% busy in front of four servers and bounded them, while wrk's two
# threads stay well within one processor.
#
# Env: QUELTA_BIN (default: BUILD_DIR/quelta, as bench/webhook), SIZES ("1 2 4"), the
#      processor sets above, DURATION (10s per wrk run; a quick smoke: DURATION=2s ROUNDS=1
#      FAULT_DURATION=6), ROUNDS (3), FAULT_DURATION (20, seconds), PEER_DIR (where post.lua
#      is; as bench/webhook), KEEP=1 keeps the work directory.
# The figures mean something only on a quiet machine: the load average is printed with them.
set -euo pipefail

bench_name=cluster
# shellcheck source=bench/webhook/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../webhook/lib.sh"
read -ra sizes <<<"${SIZES:-1 2 4}"
read -ra server_cpus <<<"${SERVER_CPUS:-0 1 2 3}"
pg_cpus=${PG_CPUS:-4}
haproxy_cpus=${HAPROXY_CPUS:-5,6}
wrk_cpus=${WRK_CPUS:-7}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
fault_duration=${FAULT_DURATION:-20}

for tool in wrk curl jq node haproxy taskset; do command -v "$tool" >/dev/null || die "$tool is missing (scripts/bootstrap --test)"; done
largest=0
for n in "${sizes[@]}"; do (( n > largest )) && largest=$n; done
(( ${#server_cpus[@]} >= largest )) || die "SERVER_CPUS names ${#server_cpus[@]} processors, SIZES needs $largest"
(( largest >= 3 )) || die "the fault row needs three servers: put 3 or more in SIZES"
# Every processor named once at most, and each one there.
cpu_list() { tr ',' '\n' <<<"$1" | awk -F- 'NF==2{for(c=$1;c<=$2;c++) print c; next} {print}'; }
all_cpus=$( { printf '%s\n' "${server_cpus[@]:0:$largest}"; cpu_list "$pg_cpus"; cpu_list "$haproxy_cpus"; cpu_list "$wrk_cpus"; } | grep -v '^$')
[ -z "$(sort -n <<<"$all_cpus" | uniq -d)" ] || die "the processor sets overlap: servers ${server_cpus[*]:0:$largest}, PostgreSQL $pg_cpus, HAProxy $haproxy_cpus, wrk $wrk_cpus"
for c in $all_cpus; do [ "$c" -lt "$(nproc)" ] || die "processor $c is not there ($(nproc) processors)"; done
haproxy_threads=$(cpu_list "$haproxy_cpus" | grep -c .)
find_quelta
# Every wrk run here (load_wrk's too) on its own processors.
wrk() { taskset -c "$wrk_cpus" /usr/bin/env wrk "$@"; }

# wrk's script and body: the peer's post.lua, copied; nothing of the peer is installed.
peer_src=${PEER_DIR:-$shared_dir/bench/peer-nodered}
[ -f "$peer_src/post.lua" ] || die "no post.lua at $peer_src"
peer=$work/peer
mkdir -p "$peer"
cp "$peer_src/post.lua" "$peer/"

# Every server takes the tokens of the others.
export QUELTA_JWT_SIGNING_SECRET
QUELTA_JWT_SIGNING_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
start_database_and_quelta
# PostgreSQL on its own processors: the running processes now, the backends forked later.
pg_pid=$(head -1 "$work/pg/data/postmaster.pid")
for p in "$pg_pid" $(pgrep -P "$pg_pid"); do taskset -a -cp "$pg_cpus" "$p" >/dev/null; done

version_flow() {  # V: a task flow answering {"v": V}
  flow_task v "$(node_def v javascript v "$(jq -nc --arg c "\$out = {v: $1};" '{code: $c}')" L1)"
}
w_event=$(flow_task rec "$(node_def rec event rec '{"type":"bench.cluster.call","persistent":true,"include_node_input":false}' L1)")
create_hook js "bench W1 js" "$(flow_sum)"
create_hook chain "bench W2 chain" "$(flow_chain)"
create_hook rev "bench cluster revision" "$(version_flow 0)"
create_hook event "bench cluster event" "$w_event"
rev_id=$(psql -qAtX -d quelta -c "SELECT id FROM flow WHERE name = 'bench cluster revision'")
stop_quelta

# ---- N servers and HAProxy ----------------------------------------------------------------

server_pids=() server_admin=() server_inbound=()
start_servers() {  # N: N servers, server i on processor SERVER_CPUS[i]
  local i a b
  server_pids=() server_admin=() server_inbound=()
  for (( i = 0; i < $1; i++ )); do
    a=$(free_port); b=$(free_port)
    QUELTA_LISTEN_ADDRESS_ADMIN=127.0.0.1:$a QUELTA_LISTEN_ADDRESS_INBOUND=127.0.0.1:$b \
      taskset -c "${server_cpus[$i]}" "$QUELTA_BIN" server >"$work/quelta-n$1-$i.log" 2>&1 &
    server_pids+=($!); helper_pids+=($!)
    server_admin+=("http://127.0.0.1:$a"); server_inbound+=("http://127.0.0.1:$b")
  done
  for (( i = 0; i < $1; i++ )); do
    for _ in $(seq 1 600); do
      [ "$(curl -s "${server_admin[$i]}/readyz")" = ready ] && break
      running "${server_pids[$i]}" || { cat "$work/quelta-n$1-$i.log" >&2; die "server $i exited during start"; }
      sleep 0.05
    done
  done
}
stop_servers() {
  local p
  for p in "${server_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${server_pids[@]}"; do
    for _ in $(seq 1 400); do running "$p" || break; sleep 0.05; done
    running "$p" && kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}

haproxy_pid=""
start_haproxy() {  # N: HAProxy on lb_port in front of the running servers
  local i cfg=$work/haproxy-n$1.cfg
  lb_port=$(free_port)
  {
    printf 'global\n  maxconn 4000\n  nbthread %s\n' "$haproxy_threads"
    printf 'defaults\n  mode http\n  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n'
    printf '  option http-keep-alive\n  retries 3\n  option redispatch\n  retry-on conn-failure empty-response\n'
    printf 'frontend in\n  bind 127.0.0.1:%s\n  default_backend quelta\n' "$lb_port"
    printf 'backend quelta\n  balance roundrobin\n  http-reuse always\n  option httpchk GET /readyz\n'
    for (( i = 0; i < $1; i++ )); do
      printf '  server q%s %s check port %s inter 1s fall 2 rise 2\n' "$i" "${server_inbound[$i]#http://}" "${server_admin[$i]##*:}"
    done
  } >"$cfg"
  taskset -c "$haproxy_cpus" haproxy -f "$cfg" -db >"$work/haproxy-n$1.log" 2>&1 &
  haproxy_pid=$!; helper_pids+=("$haproxy_pid")
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$lb_port/w/js" -d '{}' && return 0
    running "$haproxy_pid" || break
    sleep 0.05
  done
  cat "$work/haproxy-n$1.log" >&2
  die "haproxy did not start"
}
stop_haproxy() { kill "$haproxy_pid" 2>/dev/null || true; wait "$haproxy_pid" 2>/dev/null || true; }

# ---- throughput by size ---------------------------------------------------------------------

log "load: wrk -t2 -c64 -d$duration on W1 and W2 through HAProxy, $rounds rounds, sizes ${sizes[*]}"
for n in "${sizes[@]}"; do
  start_servers "$n"
  start_haproxy "$n"
  for s in js chain; do wrk -t2 -c64 -d2s -s "$peer/post.lua" "http://127.0.0.1:$lb_port/w/$s" >/dev/null; done
  for r in $(seq 1 "$rounds"); do
    for s in js chain; do
      load_wrk "$haproxy_pid" "$work/wrk-$n-$s-$r.txt" "n$n $s $r" -t2 -c64 -d"$duration" \
        --latency -s post.lua "http://127.0.0.1:$lb_port/w/$s"
    done
  done
  stop_haproxy
  # The write reaching every server, measured with the largest size.
  if (( n == largest )); then
    admin=${server_admin[0]}  # the writes go through the first server
    reach_ms=()
    for v in $(seq 1 10); do
      for u in "${server_inbound[@]}"; do curl -s -o /dev/null "$u/w/rev"; done  # every server caches it
      def=$(api GET "/api/admin/flow/$rev_id" | jq -c '.definition')
      def=$(jq -c --arg c "\$out = {v: $v};" '.nodes[0].config.code = $c' <<<"$def")
      api PATCH "/api/admin/flow/$rev_id" "$(jq -nc --arg i "$rev_id" --argjson d "$def" '{id: $i, name: "bench cluster revision", definition: $d}')" >/dev/null
      # reach.js is ready to poll before the write; the line it reads starts its clock.
      coproc reach { node "$here/reach.js" "{\"v\":$v}" "${server_inbound[@]/%//w/rev}"; }
      api GET "/api/admin/flow/deactivate/$rev_id" >/dev/null
      api GET "/api/admin/flow/activate/$rev_id" >/dev/null
      echo go >&"${reach[1]}"
      read -r ms <&"${reach[0]}" || die "a flow update did not reach every server"
      wait "$reach_PID" 2>/dev/null || true
      reach_ms+=("$ms")
    done
    echo "reach $n ${reach_ms[*]}" >>"$work/results.txt"
  fi
  stop_servers
done

# ---- the fault row ----------------------------------------------------------------------

log "fault: three servers under W-event load for ${fault_duration}s, one killed with SIGKILL halfway"
start_servers 3
start_haproxy 3
events_before=$(psql -qAtX -d quelta -c "SELECT count(*) FROM event WHERE event_type = 'bench.cluster.call'")
( sleep $(( fault_duration / 2 )); log "killing server 1 (SIGKILL; the shell reports it as Killed)"; kill -9 "${server_pids[1]}" ) &
killer=$!
wrk -t2 -c64 -d"${fault_duration}s" -s "$peer/post.lua" "http://127.0.0.1:$lb_port/w/event" >"$work/wrk-fault.txt"
wait "$killer" || true
sleep 2
events_after=$(psql -qAtX -d quelta -c "SELECT count(*) FROM event WHERE event_type = 'bench.cluster.call'")
stop_haproxy
stop_servers
fault_line=$(sed -n 's/^RESULT //p' "$work/wrk-fault.txt")
fault_non2xx=$(awk '/Non-2xx/{print $NF}' "$work/wrk-fault.txt")
fault_requests=$(tr ' ' '\n' <<<"$fault_line" | sed -n 's/^requests=//p')
fault_errors=$(for k in err_connect err_read err_write err_timeout; do tr ' ' '\n' <<<"$fault_line" | sed -n "s/^$k=//p"; done | sumof)
fault_ok=$(( fault_requests - ${fault_non2xx:-0} ))
fault_stored=$(( events_after - events_before ))

# ---- the table --------------------------------------------------------------------------------

{
  echo "Cluster: HAProxy in front of N servers, wrk -t2 -c64 -d$duration, median of $rounds rounds;"
  echo "processors: server i on the i-th of ${server_cpus[*]:0:$largest}, PostgreSQL $pg_cpus, HAProxy $haproxy_cpus, wrk $wrk_cpus"
  echo "efficiency = rps(N) / (N x rps(1)), the goal at least 85% at 4; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-10s %4s %10s %9s %9s %11s %7s\n' scenario N rps p50_ms p99_ms efficiency errors
  for s in js chain; do
    one=$(field n1 "$s" rps | median)
    for n in "${sizes[@]}"; do
      rps=$(field "n$n" "$s" rps | median)
      eff=$(awk -v r="$rps" -v o="$one" -v n="$n" 'BEGIN{ if (o > 0) printf "%.0f%%", 100 * r / (n * o); else print "-" }')
      printf '%-10s %4s %10s %9s %9s %11s %7s\n' "$s" "$n" "$rps" "$(field "n$n" "$s" p50_ms | median)" \
        "$(field "n$n" "$s" p99_ms | median)" "$eff" "$(errors "n$n" "$s")"
    done
  done
  reach_line=$(awk '$1=="reach"{for(i=3;i<=NF;i++) printf "%s ", $i}' "$work/results.txt")
  if [ -n "$reach_line" ]; then
    reach_sorted=$(tr ' ' '\n' <<<"$reach_line" | grep -v '^$' | sort -g | tr '\n' ' ')
    echo "write reach: a flow update through one server reached all $largest servers in median $(median <<<"$reach_sorted") ms," \
      "slowest $(maxof <<<"$reach_sorted") ms (goal within 100 ms; 10 updates, sorted: $reach_sorted)"
  fi
  echo "fault: 3 servers, W-event for ${fault_duration}s, one SIGKILLed halfway: $fault_requests answers, $fault_ok of them 2xx," \
    "${fault_non2xx:-0} other statuses, $fault_errors socket errors; events stored $fault_stored (an answered call without its event: $(( fault_ok > fault_stored ? fault_ok - fault_stored : 0 )))"
  echo "  (more stored than answered: calls the killed server stored but never answered, which HAProxy sent again, and calls wrk left unread at its end)"
} | tee "$work/table.txt"
