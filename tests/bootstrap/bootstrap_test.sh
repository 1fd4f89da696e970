#!/usr/bin/env bash
# scripts/bootstrap stops, before installing anything, when the Node.js on PATH is older
# than the browser builds need, and names the version needed; a new enough one passes
# (on a machine where every package is installed, as after the test script's own bootstrap).
#
#   bootstrap_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
stubs=$(mktemp -d /tmp/quelta-bootstrap.XXXXXX)
trap 'rm -rf "$stubs"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs the bootstrap with a `node` that reports version $1; sets $out and $status.
with_node() {
  mkdir -p "$stubs/$1"
  printf '#!/bin/sh\necho v%s\n' "$1" >"$stubs/$1/node"
  chmod +x "$stubs/$1/node"
  status=0
  out=$(PATH="$stubs/$1:$PATH" "$src/scripts/bootstrap" 2>&1) || status=$?
}

for old in 18.19.0 20.18.3 8.0.0; do
  with_node "$old"
  [ "$status" -eq 1 ] || fail "node v$old: status $status, want 1: $out"
  grep -q "Node.js 20.19 or newer is needed" <<<"$out" || fail "node v$old: no clear message: $out"
  grep -q "v$old" <<<"$out" || fail "node v$old: the message does not name the version found: $out"
  grep -q "installing" <<<"$out" && fail "node v$old: it went on to install packages: $out"
done
for good in 20.19.0 22.1.0; do
  with_node "$good"
  [ "$status" -eq 0 ] || fail "node v$good: status $status: $out"
done
