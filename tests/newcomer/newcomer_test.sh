#!/usr/bin/env bash
# The newcomer path end to end, through the real scripts/start:
#   first start on a fresh data directory: the password is printed once; log in with it,
#   create and activate a flow, put it behind a webhook and call it; add a user with the
#   command the script names; run the README's first webhook flow as written; Ctrl-C;
#   second start on the same data: no password printed, the same user (and even the same
#   session) logs in, the flow is still there and active, the webhook still answers; Ctrl-C.
#   a first start whose admin port is taken: the password of the user its server created
#   before failing is still shown, and works on the next start.
# Each Ctrl-C must end the script with status 0 after a clean server shutdown, with the
# server and the cluster processes gone.
#
# The data directory lives in a temporary directory, the server listens on free loopback
# ports, and the script uses BUILD_DIR as it is (no reconfigure, nothing left to build).
#
#   newcomer_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

tmp=$(mktemp -d /tmp/quelta-newcomer.XXXXXX)
chmod 755 "$tmp"  # as root, the cluster belongs to the postgres user, who must reach it
data=$tmp/data
log=""
start_pid=""
server_pid=""
pg_pid=""
blocker_pid=""

# True while the process lives (a zombie counts as ended).
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# Waits up to $2 seconds for process $1 to end; true when it did.
await_end() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

fail() {
  echo "FAIL: $*" >&2
  if [ -n "$log" ] && [ -f "$log" ]; then
    echo "--- output of scripts/start ($log):" >&2
    cat "$log" >&2
  fi
  exit 1
}

# Stops whatever is still running (SIGTERM, then SIGKILL), stops the cluster and removes
# the temporary directory.
cleanup() {
  local rc=$?
  set +e
  if [ -n "$start_pid" ] && alive "$start_pid"; then
    [ -n "$server_pid" ] || server_pid=$(pgrep -P "$start_pid" -x quelta)
    kill -TERM "$start_pid" 2>/dev/null
    await_end "$start_pid" 30 || kill -KILL "$start_pid" 2>/dev/null
  fi
  if [ -n "$server_pid" ] && alive "$server_pid"; then
    kill -TERM "$server_pid" 2>/dev/null
    await_end "$server_pid" 10 || kill -KILL "$server_pid" 2>/dev/null
  fi
  [ -n "$blocker_pid" ] && kill "$blocker_pid" 2>/dev/null
  local pg
  for pg in "$tmp"/*/pg; do
    [ -f "$pg/data/postmaster.pid" ] && "$src/scripts/pg-cluster" stop "$pg" >/dev/null 2>&1
  done
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}
pick_ports() {
  admin=127.0.0.1:$(free_port)
  inbound=127.0.0.1:$(free_port)
  [ "$admin" != "$inbound" ] || inbound=127.0.0.1:$(free_port)
}
pick_ports

# The value at a dotted path of the JSON text on standard input ("" when absent; texts
# as they are, other values in JSON form).
json() {
  node -e '
    let v = JSON.parse(require("fs").readFileSync(0, "utf8"));
    for (const k of process.argv[1].split(".")) v = v == null ? undefined : v[k];
    process.stdout.write(v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v));
  ' "$1"
}

# Calls the admin API: api METHOD PATH [BODY]; sets $code and $body.
token=""
api() {
  local args=(-s -X "$1" "http://$admin$2" -w '\n%{http_code}')
  [ -n "$token" ] && args+=(-H "Authorization: Bearer $token")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' -d "$3")
  local out
  out=$(curl "${args[@]}") || fail "curl $1 $2 failed"
  code=${out##*$'\n'}
  body=${out%$'\n'*}
}

expect_code() {
  [ "$code" = "$1" ] || fail "$2: expected HTTP $1, got $code: $body"
}

login() {  # login USER PASSWORD; sets $token
  token=""
  api POST /api/public/authenticate "{\"username\":\"$1\",\"password\":\"$2\"}"
  expect_code 200 "log-in as $1"
  token=$(json token <<<"$body")
  [ -n "$token" ] || fail "log-in as $1 gave no token: $body"
}

# Calls the webhook on the inbound address and checks its answer.
expect_webhook() {
  local out
  out=$(curl -s -X POST "http://$inbound/w/newcomer-greeting" -H 'Content-Type: application/json' \
    -d '{"name": "world"}' -w '\n%{http_code}') || fail "webhook call failed"
  [ "$out" = $'{"greeting":"hello world","method":"POST"}\n200' ] || fail "webhook answered: $out"
}

# Runs scripts/start as a newcomer would, in a session of its own (Ctrl-C reaches its
# whole process group) and with SIGINT at its default (a background job of a script
# would otherwise inherit it ignored), and waits until it says the server runs.
spawn() {
  log=$tmp/start-$1.log
  # shellcheck disable=SC2016 # the single-quoted text is Perl
  QUELTA_BUILD_DIR=$build QUELTA_DATA_DIR=$data \
    QUELTA_LISTEN_ADDRESS_ADMIN=$admin QUELTA_LISTEN_ADDRESS_INBOUND=$inbound \
    setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die "exec: $!\n"' "$src/scripts/start" \
    >"$log" 2>&1 </dev/null &
  start_pid=$!
  server_pid=""
}
launch() {
  spawn "$1"
  local deadline=$((SECONDS + 300))
  while ((SECONDS < deadline)); do
    grep -q '^Quelta is running' "$log" && break
    alive "$start_pid" || return 1
    sleep 0.1
  done
  grep -q '^Quelta is running' "$log" || fail "the server did not come up in 300 s"
  server_pid=$(pgrep -P "$start_pid" -x quelta) || fail "no quelta server under scripts/start"
  pg_pid=$(head -n 1 "$data/pg/data/postmaster.pid")
  alive "$pg_pid" || fail "no PostgreSQL cluster running"
}

# Presses Ctrl-C: SIGINT to the script's process group. The script must end with status
# 0 after the server's clean shutdown, taking the server and the cluster with it.
ctrl_c() {
  kill -INT -- "-$start_pid"
  await_end "$start_pid" 60 || fail "scripts/start still runs 60 s after Ctrl-C"
  local status=0
  wait "$start_pid" || status=$?
  start_pid_done=$start_pid
  start_pid=""
  [ "$status" = 0 ] || fail "scripts/start ended with status $status after Ctrl-C"
  grep -q 'INF \[shutdown\] initiated reason=interrupt' "$log" || fail "no shutdown for the interrupt"
  grep -q 'INF \[shutdown\] bye' "$log" || fail "the shutdown did not complete"
  alive "$server_pid" && fail "the server still runs after Ctrl-C"
  alive "$pg_pid" && fail "the cluster still runs after Ctrl-C"
  [ -z "$(pgrep -g "$start_pid_done")" ] || fail "processes left in the script's group: $(pgrep -g "$start_pid_done")"
  [ ! -f "$data/pg/data/postmaster.pid" ] || fail "the cluster was not stopped cleanly"
}

# scripts/start builds quelta: in an up-to-date build directory that must change nothing
# (no reconfigure, no relink under the tests running beside this one).
cache_before=$(md5sum "$build/CMakeCache.txt")
binary_before=$(stat -c %y "$build/quelta")
checkout_data_before=$([ -e "$src/.data" ] && echo yes || echo no)

# --- first start: fresh data directory
# A port found free can be taken by a test running beside this one before the server binds
# it; the first start then begins again on other ports with a fresh data directory.
for attempt in 1 2 3; do
  launch first && break
  if ! grep -q 'bind: Address already in use' "$log" || [ "$attempt" = 3 ]; then
    fail "scripts/start ended before the server ran"
  fi
  wait "$start_pid" || true
  start_pid=""
  rm -rf "$data"
  pick_ports
done
password=$(sed -n "s/^Log in as user 'admin' with password: //p" "$log")
[ -n "$password" ] || fail "no password printed on the first start"
[ "$(stat -c %y "$build/quelta")" = "$binary_before" ] || fail "scripts/start rebuilt quelta: was $build up to date?"
[ "$(grep -c -F -- "$password" "$log")" = 1 ] || fail "the password appears more than once in the output"
grep -F -- "$password" "$data"/quelta.env "$data"/jwt-secret >/dev/null && fail "the password was stored"

login admin "$password"
session=$token
# shellcheck disable=SC2016 # JavaScript, not shell
flow='{"definition": {"name": "newcomer greeting", "mode": "task",
  "task_levels": [{"id": "l1", "order": 1, "name": "one"}],
  "nodes": [{"id": "n1", "type": "javascript", "version": "0", "name": "greet",
             "stack_level_id": "l1", "stack_level_pos": 1, "input_flow": true,
             "config": {"code": "$out = {greeting: \"hello \" + $in.body.name, method: $in.method};"}}]}}'
api POST /api/admin/flow "$flow"
expect_code 201 "flow create"
flow_id=$(json id <<<"$body")
[ "$(json definition.id <<<"$body")" = "$flow_id" ] || fail "the stored definition does not carry the flow's id: $body"
api GET "/api/admin/flow/activate/$flow_id"
expect_code 200 "flow activate"
[ "$(json active <<<"$body")" = true ] || fail "the flow is not active after activation: $body"
api POST /api/admin/webhooks "{\"key\": \"newcomer-greeting\", \"flow_id\": \"$flow_id\", \"output\": \"flow\"}"
expect_code 201 "webhook create"
expect_webhook

# A second user, with the command the script prints (it reads the password from a terminal).
adduser_cmd=$(sed -n 's/^Add users with: //p' "$log")
[ -n "$adduser_cmd" ] || fail "the script names no command to add users"
out=$(printf 'second_user\nsecond-pass-1\n' | script -qec "$adduser_cmd" /dev/null) ||
  fail "adduser failed: $out"
grep -q 'New user account created' <<<"$out" || fail "adduser did not create the user: $out"
login second_user second-pass-1

# The README's first webhook flow, as written, on this server's addresses and password.
readme_block=$(awk '/^## A first webhook flow/ {on = 1; next} /^## / {on = 0} on && /^    / {print substr($0, 5)}' \
  "$src/README.md")
[ -n "$readme_block" ] || fail "no first webhook flow in the README"
readme_block=$(sed -e "s|^ADMIN=.*|ADMIN=http://$admin|" -e "s|^INBOUND=.*|INBOUND=http://$inbound|" <<<"$readme_block")
# With the placeholder password left in, it stops at the log-in, loudly, having made nothing.
flows_before=$(curl -fsS "http://$admin/api/admin/flow" -H "Authorization: Bearer $token" | json length)
if out=$(bash -c "$readme_block" 2>&1); then fail "the README's flow ran with the placeholder password: $out"; fi
grep -q 'returned error: 401' <<<"$out" || fail "a wrong password did not stop the README's flow clearly: $out"
grep -q '"error":' <<<"$out" || fail "the README's flow did not show the server's error text: $out"
[ "$(curl -fsS "http://$admin/api/admin/flow" -H "Authorization: Bearer $token" | json length)" = "$flows_before" ] ||
  fail "the README's flow created something after a failed log-in"
readme_block=$(sed -e "s|^PASSWORD=.*|PASSWORD='$password'|" <<<"$readme_block")
out=$(bash -c "$readme_block" 2>&1) || fail "the README's first webhook flow failed: $out"
[ "$out" = '{"hello":"world"}' ] || fail "the README's first webhook flow answered: $out"
# A second run stops where the README says: the flow's name is taken.
if out=$(bash -c "$readme_block" 2>&1); then fail "a second run of the README's flow went through: $out"; fi
grep -q 'returned error: 422' <<<"$out" && ! grep -q '"hello"' <<<"$out" ||
  fail "a second run of the README's flow did not stop at creating the flow: $out"

ctrl_c

# --- second start: the same data directory
launch second || fail "scripts/start ended before the server ran"
grep -q '^Log in with the user created on the first run' "$log" || fail "no log-in hint on the second start"
grep -q "with password" "$log" && fail "a password was printed on the second start"
grep -q -F -- "$password" "$log" && fail "the first start's password shows on the second start"
grep -q 'INF database is at target revision' "$log" || fail "the second start did not find the migrated database"
grep -q 'INF created default system user' "$log" && fail "the second start created a user again"

token=$session
api GET "/api/admin/flow/$flow_id"
expect_code 200 "flow read with the first start's session"
login admin "$password"
api GET "/api/admin/flow/$flow_id"
expect_code 200 "flow read after restart"
[ "$(json name <<<"$body")" = "newcomer greeting" ] || fail "the flow changed across the restart: $body"
[ "$(json active <<<"$body")" = true ] || fail "the flow is no longer active: $body"
api GET /api/admin/flow
expect_code 200 "flow list"
[ "$(json length <<<"$body")" = 2 ] || fail "expected the two flows of the first start: $body"
expect_webhook
login second_user second-pass-1

ctrl_c

# --- a first start whose server cannot listen (its admin port is taken) must still show
# the password of the user it created, or nobody could ever log in with it.
data=$tmp/busy
node -e 'require("net").createServer((c) => c.destroy()).listen(+process.argv[1], "127.0.0.1")' \
  "${admin##*:}" &
blocker_pid=$!
deadline=$((SECONDS + 30))
until (exec 3<>"/dev/tcp/${admin%:*}/${admin##*:}") 2>/dev/null; do
  ((SECONDS < deadline)) || fail "the port blocker does not listen"
  sleep 0.1
done
spawn busy
await_end "$start_pid" 120 || fail "scripts/start still runs 120 s after its server found the admin port taken"
status=0
wait "$start_pid" || status=$?
start_pid=""
[ "$status" != 0 ] || fail "scripts/start ended with status 0 though the server could not listen"
grep -q '^Quelta is running' "$log" && fail "scripts/start said the server runs though it could not listen"
busy_password=$(sed -n "s/^The server stopped. The user 'admin' was created with password: //p" "$log")
[ -n "$busy_password" ] || fail "the password of the created user was not shown"
[ ! -f "$data/pg/data/postmaster.pid" ] || fail "the cluster was not stopped after the failed start"
kill "$blocker_pid"
wait "$blocker_pid" 2>/dev/null || true
blocker_pid=""
launch busy-again || fail "scripts/start ended before the server ran"
grep -q "with password" "$log" && fail "a password was printed on the start after the failed one"
login admin "$busy_password"
ctrl_c

[ "$(md5sum "$build/CMakeCache.txt")" = "$cache_before" ] || fail "scripts/start changed the build directory's cache"
[ "$(stat -c %y "$build/quelta")" = "$binary_before" ] || fail "scripts/start rebuilt quelta: was $build up to date?"
[ "$([ -e "$src/.data" ] && echo yes || echo no)" = "$checkout_data_before" ] ||
  fail "scripts/start touched the checkout's .data"
echo "newcomer path: ok"
