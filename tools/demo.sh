#!/usr/bin/env bash
# Demo without hardware: simulated sensor boards on pseudo-terminals, queried with portcall,
# logged with meterd, the data files turned into columns with colsift and the temperatures
# plotted with gnuplot (in the terminal, and as a PNG file that is kept).
# Usage: bash tools/demo.sh BUILD_DIR (./run demo passes build). Needs no root.
set -euo pipefail
build=${1:-build}
portcall=$build/portcall/portcall
meterd=$build/portcall/meterd
simboard=$build/tools/simboard/simboard
colsift=$build/colsift/colsift
plot=${DEMO_PLOT:-$PWD/$build/demo-temperatures.png}

tmp=$(mktemp -d)
board_tmp=$tmp
. "$(dirname "$0")/simboard/boards.sh"
cleanup() {
    [ -n "${replug_data:-}" ] && pkill -f -x -- "$meterd -r -f$replug_data $tmp/sensor10" || true
    stop_boards
    rm -rf "$tmp"
}
trap cleanup EXIT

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

# Waits until a file has not grown for two seconds (meterd ends a second after its board falls
# quiet), at most half a minute.
wait_quiet() {
    local size=-1 now
    for _ in $(seq 30); do
        now=$(stat -c %s "$1" 2>/dev/null || echo 0)
        [ "$now" = "$size" ] && return
        size=$now
        sleep 2
    done
}

# meterd logs two more boards, one data file each, as a service would. The boards stream one
# record a second and then fall quiet: they set the line to end a read after a second of
# silence, so meterd finishes on its own, puts the line back and removes its lock. (Without
# write access to /var/lock, as an ordinary user, meterd goes on without a lock file.)
echo "Two more boards stream a record a second for 8 seconds, logged by meterd in the background"
echo "(the board sends from the start, as a real one does: what it sent before meterd had set"
echo "the line is thrown away by meterd's input flush, so the first record may be missing, or"
echo "logged cut if it was on its way at that moment: its line then lacks some labels)"
files=()
for id in 8 9; do
    start_board --id "$id" --stream 1 --records 8 --vtime 10
    data=$tmp/sensor$id.dat
    files+=("$data")
    echo "\$ $meterd -f$data $board_dev"
    "$meterd" "-f$data" "$board_dev"
    sleep 1.5 # the second board a little later, so the two curves are apart
done
for data in "${files[@]}"; do
    wait_quiet "$data"
done
echo
show cat "${files[0]}"

# meterd -r outlives its adapter: the board goes away (its link with it, as udev removes an
# unplugged adapter's node) and comes back; meterd waits for it and logs into the same file.
echo "An adapter unplugged for two seconds and plugged in again: meterd -r waits for it"
replug_data=$tmp/sensor10.dat
start_board --id 10 --stream 2 --link "$tmp/sensor10"
echo "\$ $meterd -r -f$replug_data $tmp/sensor10"
"$meterd" -r "-f$replug_data" "$tmp/sensor10"
replug_logger() { pgrep -f -x -- "$meterd -r -f$replug_data $tmp/sensor10"; }
sleep 3
kill "${boards[-1]}" && wait "${boards[-1]}" 2>/dev/null || true
echo "(unplugged at $(date +%T))"
sleep 2
start_board --id 10 --stream 2 --link "$tmp/sensor10"
echo "(plugged in again at $(date +%T))"
sleep 3
kill "$(replug_logger)" 2>/dev/null || true
echo
show cat "$replug_data"

echo "colsift turns record lines into columns: the 2 copies the first two fields of each line"
echo "(date and time) as they are, then each selector gives one column, the value after its"
echo "label, or Miss when the line has no such label"
echo "\$ $colsift 2 ID=%s T=%s V_MCU=%s < ${files[0]}"
"$colsift" 2 'ID=%s' 'T=%s' 'V_MCU=%s' <"${files[0]}"
echo

# The gnuplot commands of the plot on a terminal type, and the output file if any: date and time
# make the x axis, T the y axis, one curve per data file.
plot_commands() {
    local terminal=$1 output=${2:-} sep=""
    echo "set terminal $terminal"
    [ -n "$output" ] && echo "set output '$output'"
    cat <<GNUPLOT
set datafile missing "Miss"
set xdata time
set timefmt "%Y-%m-%d %H:%M:%S"
set format x "%H:%M:%S"
set xtics 2
set xlabel "time"
set ylabel "T"
set key outside right top
GNUPLOT
    printf 'plot '
    for data in "${files[@]}"; do
        id=${data##*sensor}
        id=${id%.dat}
        printf '%s"< %s 2 T=%%s < %s" using 1:3 with linespoints title "sensor %s"' \
            "$sep" "$colsift" "$data" "$id"
        sep=", "
    done
    echo
}
echo "The temperature of each sensor over time, plotted with gnuplot from colsift's columns:"
plot_commands "dumb size 79,22" | gnuplot
plot_commands "pngcairo size 800,480" "$plot" | gnuplot
echo "The same plot as a picture: $plot"
