# Shared pieces of the webhook load scripts (run.sh, flood.sh, bench/scale/run.sh): the work
# directory and the processes started, stopped by their PIDs on exit; free ports and memory
# samples; a private PostgreSQL cluster and `quelta server` on it, logged in; flows and
# webhooks through the admin API; the benchmark peer and its echo server; wrk runs with the
# server's memory sampled, and the medians of their results. Source it after setting
# `bench_name`; it sets `here` (the sourcing script's directory), `webhook_dir` (this one),
# `root`, `shared_dir` and `work`.

here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
webhook_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$webhook_dir/../.." && pwd)
# The shared folder (benchmark peers) sits beside the main checkout; a git worktree of it
# lives elsewhere, so look beside the repository's common directory, then beside root.
shared_dir=$root/../shared
if common=$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) &&
   [ -d "$(dirname "$common")/../shared" ]; then
  shared_dir=$(cd "$(dirname "$common")/../shared" && pwd)
fi

log() { printf '[%s %s] %s\n' "$bench_name" "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }
case "${RUN_HISTORY:-}" in
  "" | none | on_error | always) ;;
  *) die "RUN_HISTORY must be none, on_error or always (got '$RUN_HISTORY')" ;;
esac

# ---- processes we start, stopped by their PIDs on exit --------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/quelta-$bench_name.XXXXXX")
chmod 755 "$work"  # the cluster runs as the postgres user when we are root
quelta_pid="" sampler_pids=() helper_pids=() pg_started=""
# Whether PID runs. A server timed by first_answer.js is not this shell's child, so one
# that has ended may linger as a zombie until its new parent reaps it: that counts as
# ended. Reads /proc in the shell itself, starting no process.
running() {
  local stat state
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  state=${stat##*) }
  [ "${state%% *}" != Z ]
}
cleanup() {
  local p
  for p in "${sampler_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in $quelta_pid "${helper_pids[@]}"; do
    if running "$p"; then
      kill "$p" 2>/dev/null || true
      for _ in $(seq 1 100); do running "$p" || break; sleep 0.05; done
      kill -9 "$p" 2>/dev/null || true
    fi
  done
  [ -n "$pg_started" ] && "$root/scripts/pg-cluster" stop "$work/pg" >/dev/null 2>&1 || true
  if [ "${KEEP:-}" = 1 ]; then log "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Sets QUELTA_BIN: as given, or BUILD_DIR/quelta (BUILD_DIR = QUELTA_BUILD_DIR or
# build-webhook), configured and built as Release when the binary is missing.
find_quelta() {
  if [ -z "${QUELTA_BIN:-}" ]; then
    local build=${QUELTA_BUILD_DIR:-$root/build-webhook} type
    if [ ! -x "$build/quelta" ]; then
      log "building quelta (Release) in $build"
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
      ninja -C "$build" -j3 quelta >/dev/null
    fi
    QUELTA_BIN=$build/quelta
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    [ "$type" = Release ] || log "warning: $build is a '$type' build, not Release"
  fi
  [ -x "$QUELTA_BIN" ] || die "no quelta binary at $QUELTA_BIN"
}

# Sets CEILING_BIN: as given, or the HTTP layer's bench server beside QUELTA_BIN, built there
# (with QUELTA_BENCH on) when it is missing.
find_ceiling() {
  local build
  build=$(dirname "$QUELTA_BIN")
  CEILING_BIN=${CEILING_BIN:-$build/bench/httpserver/httpserver_bench_server}
  if [ ! -x "$CEILING_BIN" ] && [ -f "$build/CMakeCache.txt" ]; then
    log "building the bare handler server in $build"
    cmake -S "$root" -B "$build" -DQUELTA_BENCH=ON >/dev/null
    ninja -C "$build" -j3 httpserver_bench_server >/dev/null
  fi
  [ -x "$CEILING_BIN" ] || die "no bare handler server at $CEILING_BIN (set CEILING_BIN)"
}

# ---- helpers ------------------------------------------------------------------------------

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A port below the kernel's range for outgoing connections: W4 opens thousands a second, and
# a listener cannot bind a port that one of them (or its TIME_WAIT) holds.
free_port() {
  local p low=32768
  read -r low _ 2>/dev/null </proc/sys/net/ipv4/ip_local_port_range || true
  (( low > 12000 )) || low=60000
  for _ in $(seq 1 200); do
    p=$(( 10000 + RANDOM % (low - 10000) ))
    if port_is_free "$p" && [[ " ${used_ports:-} " != *" $p "* ]]; then used_ports="${used_ports:-} $p"; echo "$p"; return; fi
  done
  die "no free port"
}
status_kb() { awk -v k="$2:" '$1==k{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# Writes the largest resident size (kB) of PID seen so far to FILE, every 50 ms, until killed
# or the process ends. It reads /proc/PID/statm and waits with a read time-out, starting no
# process: reading /proc/PID/status and starting a sleep every 50 ms cost a loaded
# many-threaded server a tenth of its throughput.
sample_rss() {
  local pid=$1 out=$2 max=0 size resident rest pause page_kb
  page_kb=$(( $(getconf PAGESIZE) / 1024 ))
  exec {pause}<> <(:)
  while read -r size resident rest 2>/dev/null <"/proc/$pid/statm"; do
    # Written only when it grows: a reader that comes between the truncation and the write
    # finds the file empty (load_wrk then counts 0).
    (( resident * page_kb > max )) && { max=$(( resident * page_kb )); echo "$max" >"$out"; }
    read -rt 0.05 -u "$pause" || true
  done
}

post_body() {  # URL BODYFILE OUTFILE -> prints the HTTP status
  curl -s -o "$3" -w '%{http_code}' -X POST -H 'Content-Type: application/json' --data-binary @"$2" "$1" || true
}

# ---- PostgreSQL and Quelta -----------------------------------------------------------------

# Starts the private cluster and Quelta on free ports (admin, inbound), waits for it and logs
# in: sets admin, inbound, token and quelta_pid.
start_database_and_quelta() {
  log "load before start: $(cut -d' ' -f1-3 /proc/loadavg)"
  PG_CLUSTER_AUTH=password "$root/scripts/pg-cluster" start "$work/pg" >/dev/null
  pg_started=1
  # shellcheck disable=SC1091
  source "$work/pg/env"
  # pg_preload: server libraries to load (e.g. pg_stat_statements), which takes a restart.
  if [ -n "${pg_preload:-}" ]; then
    psql -qX -d postgres -v libs="$pg_preload" <<<"ALTER SYSTEM SET shared_preload_libraries = :'libs';" >/dev/null
    "$root/scripts/pg-cluster" stop "$work/pg" >/dev/null
    PG_CLUSTER_AUTH=password "$root/scripts/pg-cluster" start "$work/pg" >/dev/null
  fi
  createdb quelta
  local admin_port inbound_port password
  admin_port=$(free_port); inbound_port=$(free_port)
  admin="http://127.0.0.1:$admin_port"; inbound="http://127.0.0.1:$inbound_port"
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=\n')
  export QUELTA_DB_HOST="$PGHOST" QUELTA_DB_PORT="$PGPORT" QUELTA_DB_USER="$PGUSER" QUELTA_DB_NAME=quelta
  export QUELTA_DB_PASSWORD="${PGPASSWORD:-}" QUELTA_DB_SSLMODE=disable
  export QUELTA_LISTEN_ADDRESS_ADMIN="127.0.0.1:$admin_port" QUELTA_LISTEN_ADDRESS_INBOUND="127.0.0.1:$inbound_port"
  export QUELTA_CREATE_DEFAULT_USER=true QUELTA_DEFAULT_USERNAME=admin QUELTA_DEFAULT_PASSWORD="$password"
  export QUELTA_TELEMETRY_MODE=disabled QUELTA_LOG_LEVEL=WARN
  start_quelta "$work/quelta-1.log"
  for _ in $(seq 1 600); do
    curl -s -o /dev/null "$admin/" && break
    kill -0 "$quelta_pid" 2>/dev/null || { cat "$work/quelta-1.log" >&2; die "quelta exited during start"; }
    sleep 0.05
  done
  token=$(curl -s -X POST -H 'Content-Type: application/json' \
    -d "$(jq -nc --arg p "$password" '{username: "admin", password: $p}')" "$admin/api/public/authenticate" | jq -r .token)
  [ -n "$token" ] && [ "$token" != null ] || die "log-in failed"
}

start_quelta() {  # LOGFILE: starts the server, sets quelta_pid
  "$QUELTA_BIN" server >"$1" 2>&1 &
  quelta_pid=$!
}
stop_quelta() {
  kill -TERM "$quelta_pid" 2>/dev/null || true
  for _ in $(seq 1 400); do running "$quelta_pid" || break; sleep 0.05; done
  running "$quelta_pid" && { log "quelta did not stop in 20 s, SIGKILL"; kill -9 "$quelta_pid"; }
  wait "$quelta_pid" 2>/dev/null || true
  quelta_pid=""
}

# Restarts Quelta three times on the existing database and times each start to its first
# 200 answer from a POST of the peer's body to URL: sets `cold` (ms per start); Quelta is
# stopped afterwards.
time_cold_starts() {  # URL
  local i out
  cold=()
  for i in 1 2 3; do
    out=$(node "$webhook_dir/first_answer.js" "$1" "$peer/body.json" "$work/quelta-cold-$i.log" "$QUELTA_BIN" server) ||
      { cat "$work/quelta-cold-$i.log" >&2; die "quelta did not answer after restart"; }
    quelta_pid=${out% *}
    cold+=("${out#* }")
    stop_quelta
  done
}

api() {  # METHOD PATH [JSON] -> the answer body; fails on a status other than 2xx
  local out code
  out=$(mktemp -p "$work")
  code=$(curl -s -o "$out" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' ${3:+--data-binary "$3"} "$admin$2")
  [[ "$code" == 2* ]] || { log "$1 $2 -> $code: $(cat "$out")"; rm -f "$out"; return 1; }
  cat "$out"; rm -f "$out"
}

node_def() {  # ID TYPE NAME CONFIG_JSON [LEVEL]
  jq -nc --arg id "$1" --arg t "$2" --arg n "$3" --argjson c "$4" --arg l "${5:-}" \
    '{id: $id, type: $t, name: $n, config: $c, pos: {x: 0, y: 0}}
     + (if $l == "" then {} else {stack_level_id: $l, stack_level_pos: 1, input_flow: true} end)'
}
conn() { jq -nc --arg i "$1" --arg s "$2" --arg sk "$3" --arg d "$4" '{id: $i, src_id: $s, src_key: $sk, dst_id: $d, dst_key: "in"}'; }

# RUN_HISTORY, when set, is each flow's run_history setting ("none" keeps no run's input,
# output or trace; the summaries stay): to see the flows' own cost beside the recording's.
create_hook() {  # KEY NAME DEFINITION: an active flow behind the webhook KEY
  local def id
  def=$(jq -c --arg n "$2" --arg h "${RUN_HISTORY:-}" '. + {name: $n} + (if $h == "" then {} else {conf: {run_history: $h}} end)' <<<"$3")
  id=$(api POST /api/admin/flow "$(jq -nc --arg n "$2" --argjson d "$def" '{name: $n, mode: $d.mode, definition: $d}')" | jq -r .id)
  api GET "/api/admin/flow/activate/$id" >/dev/null
  api POST /api/admin/webhooks "$(jq -nc --arg k "$1" --arg f "$id" '{key: $k, flow_id: $f, output: "flow"}')" >/dev/null
}

# A task flow of one level (named LEVEL_NAME) holding NODE_JSON (made by node_def with level L1).
flow_task() {  # LEVEL_NAME NODE_JSON
  jq -nc --arg l "$1" --argjson n "$2" '{mode: "task", task_levels: [{id: "L1", order: 1, name: $l}], nodes: [$n], connections: []}'
}
# The flow the peer defines as W1: one javascript node summing the body's items.
flow_sum() {
  local code='const items = $in.body.items || [];
let sum = 0;
for (const it of items) { sum += it.n; }
$out = { sum: sum, count: items.length, user: $in.body.user };'
  flow_task sum "$(node_def sum javascript 'sum items' "$(jq -nc --arg c "$code" '{code: $c}')" L1)"
}

# The flows the peer defines as W2 (ten json_set nodes each setting one property of the body)
# and W4 (an http node posting the body to URL and answering the body of its answer). Webhook
# input holds the posted JSON under $in.body, so both take the body out first (json_get
# "body"), as the peer's "http in" node gives its flow the parsed body.
flow_chain() {
  local nodes=("$(node_def body json_get body '{"path":"body"}')") conns=() prev=body k
  for k in $(seq 1 10); do
    nodes+=("$(node_def "s$k" json_set "s$k" "$(jq -nc --arg p "s$k" --arg v "$k" '{path: $p, value: $v}')")")
    conns+=("$(conn "c$k" "$prev" out "s$k")")
    prev=s$k
  done
  jq -nc --argjson n "$(printf '%s\n' "${nodes[@]}" | jq -sc .)" --argjson c "$(printf '%s\n' "${conns[@]}" | jq -sc .)" \
    '{mode: "graph", nodes: $n, connections: $c}'
}
# W3: a condition on body.user choosing one of two nodes that set "branch". Webhook input holds
# the posted JSON under $in.body, so it takes the body out first (json_get "body"), as the
# peer's "http in" node gives its flow the parsed body.
flow_branch() {
  jq -nc \
    --argjson b "$(node_def body json_get body '{"path":"body"}')" \
    --argjson sw "$(node_def sw javascript-condition 'user == bench' '{"code":"$in.user === \"bench\"","enableFalse":true}')" \
    --argjson a "$(node_def a json_set 'branch a' '{"path":"branch","value":"\"a\""}')" \
    --argjson bb "$(node_def b json_set 'branch b' '{"path":"branch","value":"\"b\""}')" \
    --argjson c1 "$(conn c1 body out sw)" --argjson c2 "$(conn c2 sw true a)" --argjson c3 "$(conn c3 sw false b)" \
    '{mode: "graph", nodes: [$b, $sw, $a, $bb], connections: [$c1, $c2, $c3]}'
}
flow_http() {  # URL [INSECURE]: INSECURE "true" sets allowInsecureCertificates
  jq -nc \
    --argjson in "$(node_def in json_get body '{"path":"body"}')" \
    --argjson call "$(node_def call http 'echo' "$(jq -nc --arg u "$1" --argjson i "${2:-false}" \
      '{url: $u, method: "POST", sendInputData: true} + (if $i then {allowInsecureCertificates: true} else {} end)')")" \
    --argjson out "$(node_def out json_get 'echo body' '{"path":"body"}')" \
    --argjson c1 "$(conn c1 in out call)" --argjson c2 "$(conn c2 call out out)" \
    '{mode: "graph", nodes: [$in, $call, $out], connections: [$c1, $c2]}'
}

# ---- the benchmark peer ---------------------------------------------------------------------

# Sets peer_src (the peer's files, read-only: PEER_DIR or ../shared/bench/peer-nodered beside
# the checkout) and peer, its installed copy (PEER_CACHE), made with npm ci once per package
# lock; the flows, settings and load script are always copied fresh from peer_src.
install_peer() {
  peer_src=${PEER_DIR:-$shared_dir/bench/peer-nodered}
  [ -f "$peer_src/post.lua" ] || die "no peer at $peer_src"
  local lock_sum f
  lock_sum=$(sha256sum "$peer_src/package-lock.json" | cut -c1-12)
  peer=${PEER_CACHE:-${TMPDIR:-/tmp}/quelta-webhook-peer-$lock_sum}
  if [ ! -f "$peer/node_modules/node-red/red.js" ]; then
    log "installing the peer into $peer (npm ci)"
    rm -rf "$peer"; mkdir -p "$peer"
    cp -r "$peer_src/." "$peer/"; chmod -R u+w "$peer"
    (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error >"$work/npm.log" 2>&1) || { cat "$work/npm.log" >&2; die "npm ci failed"; }
  fi
  for f in flows.json settings.js post.lua body.json check.js echo.js; do cp "$peer_src/$f" "$peer/$f"; done
  chmod u+w "$peer"/*
  add_peer_https_flow
}

# Adds W5 to the copied flows: W4's flow (POST /w/https -> http request -> http response),
# the echo server's address over HTTPS (BENCH_ECHO_HTTPS_URL) and a TLS configuration that
# does not check its self-signed certificate; no keep-alive, as in W4.
add_peer_https_flow() {
  jq '[.[] | select(.id | startswith("w5_") | not)] as $flows
      | ($flows[] | select(.id == "w4_in")) as $in | ($flows[] | select(.id == "w4_req")) as $req
      | ($flows[] | select(.id == "w4_out")) as $out
      | $flows + [
          {id: "w5_tls", type: "tls-config", name: "self-signed echo", cert: "", key: "", ca: "", certname: "",
           keyname: "", caname: "", servername: "", verifyservercert: false, alpnprotocol: ""},
          ($in + {id: "w5_in", name: "POST /w/https", url: "/w/https", y: 380, wires: [["w5_req"]]}),
          ($req + {id: "w5_req", url: "${BENCH_ECHO_HTTPS_URL}", tls: "w5_tls", y: 380, wires: [["w5_out"]]}),
          ($out + {id: "w5_out", y: 380})]' "$peer/flows.json" >"$peer/flows.json.new"
  mv "$peer/flows.json.new" "$peer/flows.json"
}

# Starts the echo server that both systems' W4 flows call (two processes sharing a free
# port) and waits for it: sets echo_url and echo_pid. Another port is tried when the one found free
# was taken meanwhile by someone else.
start_echo() {
  start_helper http "$work/echo.log" node "$peer/echo.js" PORT 2
  echo_url=$helper_url echo_pid=$helper_pid
}

# The same over HTTPS for W5, with a self-signed certificate made for this run: sets
# echo_https_url and echo_https_pid.
start_echo_https() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -days 2 \
    -keyout "$work/echo-key.pem" -out "$work/echo-cert.pem" >/dev/null 2>&1 || die "openssl could not make a certificate"
  start_helper https "$work/echo-https.log" node "$webhook_dir/echo_https.js" PORT 2 "$work/echo-key.pem" "$work/echo-cert.pem"
  echo_https_url=$helper_url echo_https_pid=$helper_pid
}

# Starts the bare handler server (the machine's ceiling for the listener stack): sets
# ceiling_url (its POST route) and ceiling_pid.
start_ceiling() {
  start_helper http "$work/ceiling.log" "$CEILING_BIN" PORT
  ceiling_url=${helper_url}w/ceiling ceiling_pid=$helper_pid
}

# Starts COMMAND (PORT in it replaced by a free port) and waits until SCHEME://127.0.0.1:PORT/
# answers: sets helper_url and helper_pid. Another port is tried when the one found free was
# taken meanwhile by someone else.
start_helper() {  # SCHEME LOGFILE COMMAND...
  local scheme=$1 logfile=$2 port pid
  shift 2
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    helper_url="$scheme://127.0.0.1:$port/"
    "${@/#PORT/$port}" >"$logfile" 2>&1 &
    pid=$!
    helper_pids+=("$pid")
    for _ in $(seq 1 500); do
      curl -sk -o /dev/null "$helper_url" && { helper_pid=$pid; return 0; }
      running "$pid" || break
      sleep 0.01
    done
    kill "$pid" 2>/dev/null || true
  done
  die "$* did not start: $(head -5 "$logfile")"
}

# Starts the peer on a free port with a fresh user directory and times its first answer to
# POST /w/js: sets peer_url, peer_pid and peer_cold_ms.
start_peer() {
  local port out; port=$(free_port)
  peer_url="http://127.0.0.1:$port"
  rm -rf "$peer/userdir"; mkdir -p "$peer/userdir"
  out=$(cd "$peer" && NR_PORT=$port BENCH_ECHO_URL=$echo_url BENCH_ECHO_HTTPS_URL=${echo_https_url:-} NODE_RED_DISABLE_TELEMETRY=1 \
    node "$webhook_dir/first_answer.js" "$peer_url/w/js" "$peer/body.json" "$work/peer.log" node node_modules/node-red/red.js --settings settings.js) ||
    { cat "$work/peer.log" >&2; die "the peer did not answer after its start"; }
  peer_pid=${out% *}
  helper_pids+=("$peer_pid")
  peer_cold_ms=${out#* }
  log "peer pid $peer_pid on $peer_url answered after $peer_cold_ms ms"
}

# ---- load and results -----------------------------------------------------------------------

# Runs wrk (ARGS, run in the peer's directory) against PID's server with its resident size
# sampled; checks that wrk printed its RESULT line and appends one line to WORK/results.txt:
# the LABEL words, the RESULT fields, non2xx, rss_kb (the largest sampled) and the load.
load_wrk() {  # PID OUTFILE "LABEL" WRK_ARGS...
  local pid=$1 out=$2 label=$3 non2xx rss
  shift 3
  sample_rss "$pid" "$out.rss" &
  sampler_pids+=($!)
  (cd "$peer" && wrk "$@") >"$out"
  kill "${sampler_pids[-1]}" 2>/dev/null || true; wait "${sampler_pids[-1]}" 2>/dev/null || true
  unset 'sampler_pids[-1]'
  grep -q '^RESULT ' "$out" || die "wrk gave no result for $label: $(cat "$out")"
  non2xx=$(awk '/Non-2xx/{print $NF}' "$out")
  [ -z "$non2xx" ] || log "warning: $label: $non2xx answers were not 2xx"
  rss=$(cat "$out.rss" 2>/dev/null || true)
  echo "$label $(sed -n 's/^RESULT //p' "$out") non2xx=${non2xx:-0} rss_kb=${rss:-0} load=$(cut -d' ' -f1 /proc/loadavg)" >>"$work/results.txt"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END{if(NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
maxof() { tr ' ' '\n' | grep -v '^$' | sort -g | tail -1; }
sumof() { tr ' ' '\n' | grep -v '^$' | awk '{t+=$1} END{print t+0}'; }
field() {  # SYSTEM SCENARIO KEY -> the values of all rounds (lines "SYSTEM SCENARIO ROUND k=v...")
  awk -v sys="$1" -v s="$2" -v k="$3" '$1==sys && $2==s {for(i=4;i<=NF;i++){split($i,kv,"="); if(kv[1]==k) printf "%s ", kv[2]}}' "$work/results.txt"
}
# Failed answers of all rounds: not 2xx, socket errors, time-outs.
errors() { for k in non2xx err_connect err_read err_write err_timeout; do field "$1" "$2" $k; done | sumof; }
