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

# meterd logs a second board that streams a few records and then falls quiet: the board sets
# the line to end a read after a second of silence, so meterd finishes on its own, puts the
# line back and removes its lock. (Without write access to /var/lock, as an ordinary user,
# meterd goes on without a lock file.)
meterd=$build/portcall/meterd
"$simboard" --id 8 --stream 4 --records 8 --vtime 10 >"$tmp/logger-board.out" \
    2>"$tmp/logger-board.err" &
logger_board_pid=$!
for _ in $(seq 100); do
    [ -s "$tmp/logger-board.out" ] && break
    sleep 0.05
done
logger_dev=$(head -n 1 "$tmp/logger-board.out")
data=$tmp/sensors.dat
echo "A second board streams 4 records a second on $logger_dev, then falls quiet"
echo "(records sent before meterd has set the line are flushed, as on a real line)"
echo "\$ $meterd -f$data $logger_dev"
"$meterd" "-f$data" "$logger_dev"
echo "(meterd is logging in the background; waiting for the board to finish)"
sleep 4
kill "$logger_board_pid" 2>/dev/null || true
wait "$logger_board_pid" 2>/dev/null || true
echo
echo "\$ cat $data"
cat "$data"
echo
echo "\$ colsift 2 ID=%s T=%s V_MCU=%s < $data"
"$build/colsift/colsift" 2 'ID=%s' 'T=%s' 'V_MCU=%s' <"$data"
