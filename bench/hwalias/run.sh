#!/bin/sh
# run.sh [BUILD_DIR]: the median time of one alias lookup on a machine with 200 USB devices
# (10 repetitions; also with listings that report no entry types, side by side in the same
# run), and the files one lookup opens (strace, a Debian package, counts them:
# the openat calls of 10 lookups less those of a run without lookups, divided by 10).
set -eu
build=${1:-build}
bench=$build/bench/hwalias/hwalias_bench

"$bench" --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for n in 0 10; do
    strace -f -qq -e trace=open,openat -o "$tmp/trace.$n" "$bench" --lookups "$n" >/dev/null
done
calls() { wc -l <"$1"; }
failed() { grep -c '= -1 ' "$1" || true; }
all=$(( ($(calls "$tmp/trace.10") - $(calls "$tmp/trace.0")) / 10 ))
bad=$(( ($(failed "$tmp/trace.10") - $(failed "$tmp/trace.0")) / 10 ))
echo "files opened per lookup: $all open calls, $((all - bad)) opened, $bad not found"
