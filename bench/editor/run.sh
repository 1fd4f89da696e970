#!/usr/bin/env bash
# The editor in a browser: starts a private PostgreSQL cluster, then
# bench/editor/NAME.mjs (which starts the server and chromium) and prints its
# times. NAME is the first argument: flow_list (the default; the flow list with
# 500 flows) or flow_editor (a 200-node graph and a 50-level task flow, a pan
# of the canvas, and a paste of 100 nodes and its undo). QUELTA_BIN defaults to
# BUILD_DIR/quelta (BUILD_DIR = QUELTA_BUILD_DIR or build); the scripts' own
# settings pass through.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export QUELTA_BIN=${QUELTA_BIN:-$root/${QUELTA_BUILD_DIR:-build}/quelta}
[ -x "$QUELTA_BIN" ] || { echo "no quelta executable at $QUELTA_BIN: build first" >&2; exit 1; }

pgdir=$(mktemp -d "${TMPDIR:-/tmp}/quelta-editor-bench.XXXXXX")
cleanup() { "$root/scripts/pg-cluster" stop "$pgdir" || true; rm -rf "$pgdir"; }
trap cleanup EXIT
"$root/scripts/pg-cluster" start "$pgdir"
# shellcheck disable=SC1091
source "$pgdir/env"
node "$root/bench/editor/${1:-flow_list}.mjs"
