#!/usr/bin/env bash
# Whole-process time of one portcall query against the simulated board answering at once,
# beside the floor (a minimal program doing the same exchange). Usage: run.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [RUNS]}
runs=${2:-301}
tmp=$(mktemp -d)
board_pid=
cleanup() {
    if [ -n "$board_pid" ]; then kill "$board_pid" 2>/dev/null || true; wait "$board_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT

"$build/tools/simboard/simboard" >"$tmp/board.out" 2>"$tmp/board.err" &
board_pid=$!
for _ in $(seq 100); do [ -s "$tmp/board.out" ] && break; sleep 0.05; done
dev=$(head -n 1 "$tmp/board.out")
[ -n "$dev" ] || { echo "simboard did not start" >&2; exit 1; }

"$build/bench/query/query_timer" "$runs" "$build/portcall/portcall" "$dev" q1 :: \
    "$build/bench/query/query_floor" "$dev" q1
