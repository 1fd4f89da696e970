#!/usr/bin/env bash
# Runs the ExecStart line of contrib/quelta.service as systemd would: the binary path
# replaced by this build's, the environment only what its EnvironmentFile holds (here a
# file made for the test cluster). Checks that the server answers a log-in and that the
# unit's KillSignal ends it with status 0 within TimeoutStopSec.
#
#   systemd_unit_test.sh SOURCE_DIR QUELTA_BINARY   (PGHOST, PGPORT, PGUSER from scripts/test)
set -euo pipefail
src=$(cd "$1" && pwd)
binary=$2
unit=$src/contrib/quelta.service
: "${PGHOST:?needs the test cluster (run through scripts/test)}"

tmp=$(mktemp -d /tmp/quelta-unit.XXXXXX)
db=quelta_unit_$$
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  dropdb --if-exists "$db" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$tmp/log" ] && cat "$tmp/log" >&2; exit 1; }

value() { sed -n "s/^$1=//p" "$unit" | head -n 1; }
exec_start=$(value ExecStart)
env_file=$(value EnvironmentFile)
kill_signal=$(value KillSignal)
stop_limit=$(value TimeoutStopSec)
[[ $exec_start == /usr/local/bin/quelta\ * ]] || fail "unexpected ExecStart: $exec_start"
[ "$env_file" = /etc/quelta/environment ] || fail "unexpected EnvironmentFile: $env_file"
command=${exec_start/\/usr\/local\/bin\/quelta/$binary}

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
createdb "$db"

# Starts the unit's command on free ports; a port taken by a test beside this one between
# the pick and the bind makes it start again on others.
start_server() {
  admin=127.0.0.1:$(free_port)
  inbound=127.0.0.1:$(free_port)
  cat >"$tmp/environment" <<ENV
QUELTA_DB_HOST=$PGHOST
QUELTA_DB_PORT=$PGPORT
QUELTA_DB_USER=$PGUSER
QUELTA_DB_NAME=$db
QUELTA_DB_PASSWORD=unused-with-trust-auth
QUELTA_DB_SSLMODE=disable
QUELTA_LISTEN_ADDRESS_ADMIN=$admin
QUELTA_LISTEN_ADDRESS_INBOUND=$inbound
QUELTA_CREATE_DEFAULT_USER=true
QUELTA_DEFAULT_PASSWORD=unit-test-password
ENV
  # systemd starts the command with the file's variables and little else.
  env -i PATH=/usr/bin:/bin bash -c "set -a; . '$tmp/environment'; exec $command" >"$tmp/log" 2>&1 &
  pid=$!
  for _ in $(seq 1 1200); do
    grep -q 'ready to flow' "$tmp/log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$pid" 2>/dev/null || true
  pid=""
  return 1
}
for try in 1 2 3; do
  start_server && break
  grep -q 'Address already in use' "$tmp/log" && [ "$try" -lt 3 ] && continue
  fail "the server did not get ready"
done
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://$admin/api/public/authenticate" \
  -H 'Content-Type: application/json' -d '{"username":"admin","password":"unit-test-password"}')
[ "$code" = 200 ] || fail "log-in answered $code"

kill -s "${kill_signal#SIG}" "$pid"
deadline=$((SECONDS + ${stop_limit:-90}))
while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the server did not stop within TimeoutStopSec"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "the server ended with status $status on $kill_signal"
