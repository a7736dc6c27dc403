"""Runs meterd and the floor on the benchmark board, side by side, and prints medians.

Run through run.sh: this script must be process 1 of a new PID and mount namespace, so that
meterd, started by it, runs in the foreground (a parent process id of 1 means no fork), and so
that a temporary directory can stand in for /var/lock.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

TAIL = 0.5  # seconds of silence that end a reader's run (VTIME 5 on the line)


def peak_rss(pid, name):
    """VmHWM in KiB of process pid once it runs the program `name` (the peak of that program's
    own image since its exec), or 0 before that."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f)
    except OSError:
        return 0
    if fields.get("Name", "").strip() != name[:15] or "VmHWM" not in fields:
        return 0
    return int(fields["VmHWM"].split()[0])


def run_logger(argv, env, out_path, status_wanted):
    """Runs one logger to its end, which must be status_wanted; returns (wall seconds, CPU
    seconds, peak RSS in KiB).

    The peak is sampled while the logger runs, the last time during the quiet tail when every
    record has been handled (wait4's ru_maxrss would count the forked Python process too).
    """
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.dup2(fd, 1)
        os.execve(argv[0], argv, env)
    rss = 0
    while True:
        sample = peak_rss(pid, os.path.basename(argv[0]))
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        rss = max(rss, sample)
        time.sleep(0.05)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != status_wanted:
        sys.exit(f"{argv[0]} ended with {status:#x}")
    return wall, usage.ru_utime + usage.ru_stime, rss


# The programs measured: each against its floor. "-iso" ones write the RFC 3339 stamp with
# milliseconds; "before" is meterd of another build (run.sh's third argument), beside this one.
FLOOR_OF = {"meterd": "floor", "floor": "floor", "meterd -r": "floor", "meterd -iso": "floor -iso",
            "floor -iso": "floor -iso", "before": "floor"}


def measure(build, tmp, kind, records, tz, before=None):
    link = os.path.join(tmp, "board")
    data = os.path.join(tmp, "data")
    for p in (link, data):
        if os.path.lexists(p):
            os.unlink(p)
    board = subprocess.Popen([f"{build}/bench/meterd/meterd_stream", str(records), link],
                             stderr=subprocess.DEVNULL)
    while not os.path.lexists(link):
        time.sleep(0.001)
    env = {"PATH": "/usr/bin:/bin"}
    if tz is not None:
        env["TZ"] = tz
    # "meterd -r" outlives its adapter: nothing of it runs per record.
    options = [o for o in ("-iso", "-r") if kind.endswith(o)]
    logger = not kind.startswith("floor")
    if logger:
        meterd = f"{before if kind == 'before' else build}/portcall/meterd"
        argv = [meterd, *options, "-f" + data, link]
        out = "/dev/null"
    else:
        argv = [f"{build}/bench/meterd/meterd_floor", *options, link]
        out = data
    # The board's quiet limit (VMIN 0, VTIME 5) ends meterd with status 3, the floor with 0.
    wall, cpu, rss = run_logger(argv, env, out, 3 if logger else 0)
    board.wait()
    with open(data, "rb") as f:
        lines = f.read().count(b"\n")
    if lines != records:
        sys.exit(f"{kind}: {records} records sent, {lines} lines written")
    return records / (wall - TAIL), cpu / records * 1e6, rss


def main():
    build = os.path.abspath(sys.argv[1])
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    before = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    records = 1_000_000
    tmp = tempfile.mkdtemp(prefix="meterd_bench.")
    lock = os.path.join(tmp, "lock")
    os.mkdir(lock)
    subprocess.run(["mount", "--bind", lock, "/var/lock"], check=True)

    kinds = ["meterd", "floor", "meterd -r", "meterd -iso", "floor -iso"] + (
        ["before"] if before else [])
    print(f"{records} records per run, median of {reps} runs, the programs alternating"
          + (f"; before: {before}" if before else ""))
    # ratio: of the medians; paired: the median of each round's ratio, the program to its floor
    # of the same round (the rounds alternate, so the two shared the machine's state of then).
    print(f"{'TZ':8} {'program':11} {'records/s':>10} {'CPU s/M':>8} {'ratio':>6} {'paired':>6}"
          " (to its floor)")
    for tz in (None, "UTC"):
        runs = {kind: [] for kind in kinds}
        for _ in range(reps):
            for kind in runs:
                runs[kind].append(measure(build, tmp, kind, records, tz, before))
        med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v))
               for k, v in runs.items()}
        for kind in runs:
            ratio = med[kind][1] / med[FLOOR_OF[kind]][1]
            paired = statistics.median(a[1] / b[1] for a, b in zip(runs[kind],
                                                                   runs[FLOOR_OF[kind]]))
            print(f"{tz or 'unset':8} {kind:11} {med[kind][0]:10.0f} {med[kind][1]:8.3f} "
                  f"{ratio:6.2f} {paired:6.2f} ({FLOOR_OF[kind]})")

    for kind in ("meterd", "floor"):
        small = measure(build, tmp, kind, records // 10, None)[2]
        large = measure(build, tmp, kind, records, None)[2]
        print(f"{kind} peak RSS: {small} KiB after {records // 10} records, "
              f"{large} KiB after {records}")


if __name__ == "__main__":
    main()
