#!/usr/bin/env bash
# Demo without hardware: a simulated sensor board on a pseudo-terminal, queried with portcall.
# Usage: bash tools/demo.sh BUILD_DIR (make demo passes build). Needs no root.
set -euo pipefail
build=${1:-build}
portcall=$build/portcall/portcall
simboard=$build/tools/simboard/simboard

tmp=$(mktemp -d)
board_pid=
cleanup() {
    if [ -n "$board_pid" ]; then
        kill "$board_pid" 2>/dev/null || true
        wait "$board_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# The board prints the path of its device end on its first line.
"$simboard" --id 7 >"$tmp/board.out" 2>"$tmp/board.err" &
board_pid=$!
for _ in $(seq 100); do
    [ -s "$tmp/board.out" ] && break
    sleep 0.05
done
dev=$(head -n 1 "$tmp/board.out")
if [ -z "$dev" ]; then
    echo "demo: simboard did not start" >&2
    cat "$tmp/board.err" >&2
    exit 1
fi
echo "A simulated sensor board answers on $dev"
echo

show() {
    echo "\$ $*"
    "$@"
    echo
}
show "$portcall" "$dev" q1
show "$portcall" -date -utime "$dev" q1
