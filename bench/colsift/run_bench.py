#!/usr/bin/env python3
"""Times colsift on generated logger data beside the sscanf baseline, the same job in mawk and
the floor `wc -l`, after checking that the three extractors give the same bytes. Also counts
instructions per input byte under callgrind and the peak memory of colsift on a 1 GB file.

usage: run_bench.py BUILD_DIR [--mb 200] [--rounds 5] [--tmp DIR]
Every figure is the median of the rounds; the four programs run in turn within each round, so
their ratios are measured side by side. Generated files are deleted at the end."""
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
SELECTORS = ["2", "ID=%s", "T=%s", "V_MCU=%s"]
# The same job in awk. Of the plain ways to write it, regular expressions per field ran fastest
# under mawk here (substr() comparisons took about 1.6 times as long), so this is the one timed.
AWK = ('{id = "Miss"; t = "Miss"; v = "Miss"; for (i = 1; i <= NF; i++) { '
       'if ($i ~ /^ID=./) id = substr($i, 4); '
       'else if ($i ~ /^T=./) t = substr($i, 3); '
       'else if ($i ~ /^V_MCU=./) v = substr($i, 7) } '
       'print $1 " " $2 " " id " " t " " v " "}')


def run(cmd, path):
    """Runs cmd on the file at path, output discarded; returns the seconds it took."""
    with open(path, "rb") as f:
        start = time.perf_counter()
        subprocess.run(cmd, stdin=f, stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start


def peak_kb(cmd, path):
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mb", type=float, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--tmp", default=None)
    a = ap.parse_args()
    colsift = [os.path.join(a.build, "colsift", "colsift")] + SELECTORS
    baseline = [os.path.join(a.build, "bench", "colsift", "colsift_baseline")] + SELECTORS
    mawk = ["mawk", AWK]
    wc = ["wc", "-l"]
    tmp = tempfile.mkdtemp(prefix="colsift-bench-", dir=a.tmp)
    try:
        data = os.path.join(tmp, "data")
        subprocess.run([sys.executable, os.path.join(HERE, "gen_data.py"), str(a.mb), data],
                       check=True)
        size = os.path.getsize(data)
        small = os.path.join(tmp, "small")
        cut_lines(data, small, 5 * 1000 * 1000)

        sums = {name: digest(cmd, data) for name, cmd in
                (("colsift", colsift), ("baseline", baseline), ("mawk", mawk))}
        if len({s for s, _ in sums.values()}) != 1:
            sys.exit("outputs differ: %s" % sums)
        print("input %.1f MB; colsift, baseline and mawk outputs equal (%d bytes, sha256 %s...)" %
              (size / 1e6, sums["colsift"][1], sums["colsift"][0][:16]))

        tools = [("colsift", colsift), ("baseline", baseline), ("mawk", mawk), ("wc -l", wc)]
        times = {name: [] for name, _ in tools}
        subprocess.run(["cat", data], stdout=subprocess.DEVNULL, check=True)  # warm the cache
        for r in range(a.rounds):
            for name, cmd in tools[r % len(tools):] + tools[:r % len(tools)]:
                times[name].append(run(cmd, data))
        med = {name: statistics.median(t) for name, t in times.items()}
        print("\n%-9s %9s %9s   (median of %d rounds)" % ("program", "seconds", "MB/s", a.rounds))
        for name, _ in tools:
            print("%-9s %9.3f %9.1f" % (name, med[name], size / 1e6 / med[name]))
        c = med["colsift"]
        print("\ncolsift throughput: %.1fx the baseline (target 10x), %.1fx mawk (target 40x), "
              "%.0f%% of wc -l (target 20%%)" %
              (med["baseline"] / c, med["mawk"] / c, 100 * med["wc -l"] / c))

        ssize = os.path.getsize(small)
        ci = callgrind_instructions(colsift, small)
        bi = callgrind_instructions(baseline, small)
        print("instructions per input byte on %.1f MB (callgrind): colsift %.1f (target < 20), "
              "baseline %.1f" % (ssize / 1e6, ci / ssize, bi / ssize))

        big = os.path.join(tmp, "big")
        with open(big, "wb") as o:
            while o.tell() < 1000 * 1000 * 1000:
                with open(data, "rb") as f:
                    shutil.copyfileobj(f, o, 1 << 22)
        os.remove(small)
        peak = peak_kb(colsift, big)
        print("colsift peak memory on %.2f GB: %.1f MB (target < 8 MB)" %
              (os.path.getsize(big) / 1e9, peak / 1024))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
