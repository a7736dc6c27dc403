#!/usr/bin/env python3
"""Times colsift on generated logger data beside the sscanf baseline, the same job in mawk and
the floor `wc -l`, on two mixes (see gen_data.py): the logger mix, and one of many short fields
per line. For each mix it first checks that colsift, the baseline and mawk write the same
bytes. Then it counts instructions per input byte under callgrind on 5 MB of each mix, and
measures the peak memory of colsift on a 1 GB file and on a single line of 100 MiB.

usage: run_bench.py BUILD_DIR [--mb 200] [--rounds 9] [--pairs 31] [--tmp DIR]
Needs mawk, valgrind and GNU time (/usr/bin/time). Every time is the median of the rounds;
within a round the four programs run one after another, the first one changing from round to
round, so that their ratios are measured side by side. The spread (lowest and highest time)
is printed too: when it is wide, the machine was busy and the run should be repeated. The
share of the throughput of wc -l is also measured in pairs, colsift and wc -l right after one
another (which one first alternates): the median of the pairs' ratios holds up better than
the ratio of two medians when others use the machine. Generated files are deleted at the end."""
import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COUNT = 2
LABELS = ["ID", "T", "V_MCU"]
SELECTORS = [str(COUNT)] + ["%s=%%s" % l for l in LABELS]
MIXES = ["logger", "fields"]


def awk_program():
    """The same job in awk. Of the plain ways to write it, a regular expression per field ran
    fastest under mawk (substr() comparisons took about 1.6 times as long)."""
    resets = "; ".join("v%d = \"Miss\"" % k for k in range(len(LABELS)))
    tests = "; else ".join("if ($i ~ /^%s=./) v%d = substr($i, %d)" % (l, k, len(l) + 2)
                          for k, l in enumerate(LABELS))
    out = " \" \" ".join(["$%d" % (k + 1) for k in range(COUNT)] +
                         ["v%d" % k for k in range(len(LABELS))])
    return "{%s; for (i = 1; i <= NF; i++) { %s } print %s \" \"}" % (resets, tests, out)


def run(cmd, path):
    """Runs cmd on the file at path, output discarded; returns the seconds it took."""
    with open(path, "rb") as f:
        start = time.perf_counter()
        subprocess.run(cmd, stdin=f, stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start


def peak_kib(cmd, path):
    """Peak resident memory of cmd, from GNU time: a small parent, so the figure is the
    program's own and not that of a forked copy of this script."""
    with open(path, "rb") as f:
        err = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdin=f,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             check=True).stderr.decode()
    return int(err.strip().splitlines()[-1])


def digest(cmd, path):
    with open(path, "rb") as f:
        out = subprocess.run(cmd, stdin=f, stdout=subprocess.PIPE, check=True).stdout
    return hashlib.sha256(out).hexdigest(), len(out)


def callgrind_instructions(cmd, path):
    with open(path, "rb") as f:
        err = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] +
                             cmd, stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             check=True).stderr.decode()
    return int(re.search(r"Collected : (\d+)", err).group(1))


def cut_lines(src, dst, size):
    """Copies the first lines of src, about size bytes, to dst."""
    with open(src, "rb") as f, open(dst, "wb") as o:
        data = f.read(size)
        o.write(data[:data.rfind(b"\n") + 1])


def generate(tmp, name, megabytes, *options):
    path = os.path.join(tmp, name)
    subprocess.run([sys.executable, os.path.join(HERE, "gen_data.py"), str(megabytes), path] +
                   list(options), check=True)
    return path


def time_side_by_side(tools, path, rounds):
    times = {name: [] for name, _ in tools}
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # warm the cache
    for r in range(rounds):
        for name, cmd in tools[r % len(tools):] + tools[:r % len(tools)]:
            times[name].append(run(cmd, path))
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mb", type=float, default=200)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--pairs", type=int, default=31)
    ap.add_argument("--tmp", default=None)
    a = ap.parse_args()
    for tool in ("mawk", "valgrind", "/usr/bin/time"):
        if shutil.which(tool) is None:
            sys.exit("run_bench.py needs %s" % tool)
    colsift = [os.path.join(a.build, "colsift", "colsift")] + SELECTORS
    baseline = [os.path.join(a.build, "bench", "colsift", "colsift_baseline")] + SELECTORS
    mawk = ["mawk", awk_program()]
    wc = ["wc", "-l"]
    tools = [("colsift", colsift), ("baseline", baseline), ("mawk", mawk), ("wc -l", wc)]
    tmp = tempfile.mkdtemp(prefix="colsift-bench-", dir=a.tmp)
    try:
        summary = []
        for mix in MIXES:
            data = generate(tmp, mix, a.mb, "--mix", mix)
            size = os.path.getsize(data)
            sums = {name: digest(cmd, data) for name, cmd in tools[:3]}
            if len({s for s, _ in sums.values()}) != 1:
                sys.exit("%s mix: outputs differ: %s" % (mix, sums))
            print("\n%s mix, %.1f MB: colsift, baseline and mawk write the same %d bytes "
                  "(sha256 %s...)" % (mix, size / 1e6, sums["colsift"][1],
                                      sums["colsift"][0][:16]))
            times = time_side_by_side(tools, data, a.rounds)
            med = {name: statistics.median(t) for name, t in times.items()}
            print("%-9s %9s %9s %17s   (median of %d rounds)" %
                  ("program", "seconds", "MB/s", "lowest-highest", a.rounds))
            for name, _ in tools:
                print("%-9s %9.3f %9.1f %8.3f-%.3f" % (name, med[name], size / 1e6 / med[name],
                                                       min(times[name]), max(times[name])))
            print("colsift: %.0f%% of the throughput of wc -l, %.1fx the baseline, %.1fx mawk" %
                  (100 * med["wc -l"] / med["colsift"], med["baseline"] / med["colsift"],
                   med["mawk"] / med["colsift"]))
            ratios = []
            for p in range(a.pairs):
                pair = [colsift, wc] if p % 2 == 0 else [wc, colsift]
                t = [run(cmd, data) for cmd in pair]
                ratios.append(t[1] / t[0] if p % 2 == 0 else t[0] / t[1])
            share = 100 * statistics.median(ratios)
            print("in %d pairs with wc -l: %.0f%% of its throughput (target 50%%; quartiles "
                  "%.0f%%-%.0f%%)" % (a.pairs, share, 100 * statistics.quantiles(ratios)[0],
                                      100 * statistics.quantiles(ratios)[2]))

            small = os.path.join(tmp, mix + ".5mb")
            cut_lines(data, small, 5 * 1000 * 1000)
            ssize = os.path.getsize(small)
            ci = callgrind_instructions(colsift, small) / ssize
            bi = callgrind_instructions(baseline, small) / ssize
            print("instructions per input byte on %.1f MB (callgrind): colsift %.2f (target 6), "
                  "baseline %.1f" % (ssize / 1e6, ci, bi))
            summary.append("%s: %.0f%% of wc -l, %.2f instructions per byte" % (mix, share, ci))
            os.remove(small)
            if mix != MIXES[0]:
                os.remove(data)

        # Peak memory: a file of 1 GB (the first mix again and again), then one long line.
        data = os.path.join(tmp, MIXES[0])
        big = os.path.join(tmp, "big")
        with open(big, "wb") as o:
            while o.tell() < 1000 * 1000 * 1000:
                with open(data, "rb") as f:
                    shutil.copyfileobj(f, o, 1 << 22)
        os.remove(data)
        peak = peak_kib(colsift, big) / 1024
        print("\ncolsift peak memory on %.2f GB: %.1f MiB (target under 8 MB)" %
              (os.path.getsize(big) / 1e9, peak))
        summary.append("peak memory on 1 GB: %.1f MiB" % peak)
        os.remove(big)
        line = generate(tmp, "line", 100, "--one-line")
        line_mib = (os.path.getsize(line) - os.path.getsize(line) % (1 << 20)) / (1 << 20)
        peak_line = peak_kib(colsift, line) / 1024
        with open(line, "rb") as f:
            longest = max(len(l) for l in f) / (1 << 20)
        print("colsift peak memory on a line of %.1f MiB: %.1f MiB, %.1f MiB above the line "
              "(target under 8 MB above)" % (longest, peak_line, peak_line - longest))
        summary.append("peak memory on a line of %.0f MiB: %.1f MiB" % (line_mib, peak_line))
        print("\n" + "; ".join(summary))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
