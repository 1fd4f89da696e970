# Shared pieces of the webhook load scripts (run.sh, flood.sh): the work directory and the
# processes started, stopped by their PIDs on exit; free ports and memory samples; a private
# PostgreSQL cluster and `quelta server` on it, logged in; flows and webhooks through the
# admin API. Source it after setting `bench_name`; it sets `here`, `root` and `work`.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

log() { printf '[%s %s] %s\n' "$bench_name" "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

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

# ---- helpers ------------------------------------------------------------------------------

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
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
    (( resident * page_kb > max )) && max=$(( resident * page_kb ))
    echo "$max" >"$out"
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

create_hook() {  # KEY NAME DEFINITION: an active flow behind the webhook KEY
  local def id
  def=$(jq -c --arg n "$2" '. + {name: $n}' <<<"$3")
  id=$(api POST /api/admin/flow "$(jq -nc --arg n "$2" --argjson d "$def" '{name: $n, mode: $d.mode, definition: $d}')" | jq -r .id)
  api GET "/api/admin/flow/activate/$id" >/dev/null
  api POST /api/admin/webhooks "$(jq -nc --arg k "$1" --arg f "$id" '{key: $k, flow_id: $f, output: "flow"}')" >/dev/null
}
