#!/bin/sh
# Load test of the HTTP layer: wrk -t4 -c64 against each route of the bench server.
# Usage: bench/httpserver/run_wrk.sh BUILD_DIR [seconds]
set -eu
build=${1:?build directory}
seconds=${2:-10}
port=7090
"$build/bench/httpserver/httpserver_bench_server" "$port" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
sleep 0.5
body=$(mktemp)
cat > "$body" <<'LUA'
wrk.method = "POST"
wrk.body = '{"user":"a","count":3,"tags":["x","y"]}'
wrk.headers["Content-Type"] = "application/json"
LUA
echo "== GET /inline"; wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port/inline"
echo "== POST /w/key (worker)"; wrk -t4 -c64 -d"${seconds}s" --latency -s "$body" "http://127.0.0.1:$port/w/key"
echo "== GET /block (worker, 2 ms)"; wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port/block"
rm -f "$body"
