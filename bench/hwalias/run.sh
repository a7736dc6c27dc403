#!/bin/sh
# run.sh [BUILD_DIR [REPETITIONS]]: one alias lookup on a machine with 200 USB devices, by the
# full scan and by the lookup that reads only what it needs, side by side:
# - the median time of each (Google Benchmark; the repetitions of all four benchmarks run in
#   random interleaved order, so the machine's noise falls on all of them alike), also with
#   listings that report no entry types;
# - the files each opens per lookup (strace, a Debian package, counts them: the open calls of
#   10 lookups less those of a run without lookups, divided by 10);
# - the same for an alias that names one port of an adapter by its port and interface lines
#   (by_port, the needed-only lookup).
set -eu
build=${1:-build}
reps=${2:-20}
bench=$build/bench/hwalias/hwalias_bench

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true >"$tmp/times" 2>/dev/null
grep -E '^Benchmark|_median ' "$tmp/times"
# The medians' ratios (time column; both in ms).
awk '/_median / { t[$1] = $2 }
     END {
         typed = t["BM_Lookup/full_scan_median"] / t["BM_Lookup/needed_only_median"]
         untyped = t["BM_Lookup/full_scan_without_entry_types_median"]
         untyped /= t["BM_Lookup/needed_only_without_entry_types_median"]
         printf "full scan / needed only: %.1f times (typed listings), %.1f times (untyped)\n",
             typed, untyped
     }' "$tmp/times"

calls() { wc -l <"$1"; }
failed() { grep -c '= -1 ' "$1" || true; }
for how in full_scan needed_only by_port; do
    for n in 0 10; do
        strace -f -qq -e trace=open,openat -o "$tmp/trace.$n" "$bench" --lookups "$n" "$how" \
            >/dev/null
    done
    all=$((($(calls "$tmp/trace.10") - $(calls "$tmp/trace.0")) / 10))
    bad=$((($(failed "$tmp/trace.10") - $(failed "$tmp/trace.0")) / 10))
    echo "$how: files opened per lookup: $all open calls, $((all - bad)) opened, $bad not found"
done
