#!/usr/bin/env bash
# Demo without hardware: simulated sensor boards on pseudo-terminals, queried with portcall,
# logged with meterd, and the data file turned into columns with colsift.
# Usage: bash tools/demo.sh BUILD_DIR (make demo passes build). Needs no root.
set -euo pipefail
build=${1:-build}
portcall=$build/portcall/portcall
meterd=$build/portcall/meterd
simboard=$build/tools/simboard/simboard
colsift=$build/colsift/colsift

tmp=$(mktemp -d)
boards=()
cleanup() {
    for pid in "${boards[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# Starts a board with the given options and sets board_dev to its device end, which the board
# prints on its first line.
start_board() {
    local out=$tmp/board${#boards[@]}
    "$simboard" "$@" >"$out.out" 2>"$out.err" &
    boards+=($!)
    for _ in $(seq 100); do
        [ -s "$out.out" ] && break
        sleep 0.05
    done
    board_dev=$(head -n 1 "$out.out")
    if [ -z "$board_dev" ]; then
        echo "demo: simboard did not start" >&2
        cat "$out.err" >&2
        exit 1
    fi
}

show() {
    echo "\$ $*"
    "$@"
    echo
}

start_board --id 7
echo "A simulated sensor board answers on $board_dev"
echo
show "$portcall" "$board_dev" q1
show "$portcall" -date -utime "$board_dev" q1

# meterd logs a second board that streams a few records and then falls quiet: the board sets
# the line to end a read after a second of silence, so meterd finishes on its own, puts the
# line back and removes its lock. (Without write access to /var/lock, as an ordinary user,
# meterd goes on without a lock file.)
start_board --id 8 --stream 4 --records 8 --vtime 10
data=$tmp/sensors.dat
echo "A second board streams 4 records a second on $board_dev, then falls quiet"
echo "(records sent before meterd has set the line are flushed, as on a real line)"
echo "\$ $meterd -f$data $board_dev"
"$meterd" "-f$data" "$board_dev"
echo "(meterd is logging in the background; waiting for the board to finish)"
sleep 4
echo
show cat "$data"

echo "\$ $colsift 2 ID=%s T=%s V_MCU=%s < $data"
"$colsift" 2 'ID=%s' 'T=%s' 'V_MCU=%s' <"$data"
