"""Replugs a simulated board under three loggers in turn and prints medians and maxima.

Run through run.sh: this script must be process 1 of a new PID and mount namespace, so that
meterd, started by it, runs in the foreground (as under a service manager), and so that a
temporary directory can stand in for /var/lock.

One replug: a new board (a new pseudo-terminal, at the driver's default 38400 bit/s) is made,
then the link that stands for the adapter's node is put in place; that is the moment the node
becomes openable. Each logger runs at 9600 bit/s, so the moment its settings are on the line is
the first tcgetattr of the board's device end that shows 9600. The board streams 10 records a
second; after a second it goes away with its link, and the next replug follows half a second
later.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time

SETTLE = 1.0  # seconds a board stays plugged in
AWAY = 0.5  # seconds between a board going away and the next one appearing
RESTART_SEC = 10  # the unit's RestartSec=


def start_board(build):
    board = subprocess.Popen([f"{build}/tools/simboard/simboard", "--stream", "10"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return board, board.stdout.readline().strip()


def speed_of(path):
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        return termios.tcgetattr(fd)[4]
    except termios.error:
        return None
    finally:
        os.close(fd)


def lines_in(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def replug(build, link, data, limit):
    """One replug; returns (seconds to the logger's settings, seconds to its first record), or
    None for what did not happen within `limit` seconds."""
    board, pts = start_board(build)
    before = lines_in(data) if data else 0
    fresh = link + ".new"
    os.symlink(pts, fresh)
    plugged = time.monotonic()
    os.rename(fresh, link)
    settings = record = None
    while time.monotonic() - plugged < limit and (settings is None or record is None):
        now = time.monotonic() - plugged
        if settings is None and speed_of(pts) == termios.B9600:
            settings = now
        if record is None and data and lines_in(data) > before:
            record = now
        time.sleep(0.001)
    time.sleep(SETTLE)
    board.terminate()
    board.wait()
    os.unlink(link)
    time.sleep(AWAY)
    return settings, record


class restart_loop:
    """meterd without -r, started again RESTART_SEC after every end, as the unit's
    Restart=always does."""

    def __init__(self, argv):
        self.argv, self.proc, self.stopped = argv, None, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped:
            self.proc = subprocess.Popen(self.argv, stderr=subprocess.DEVNULL)
            self.proc.wait()
            time.sleep(RESTART_SEC)

    def stop(self):
        self.stopped = True
        if self.proc:
            self.proc.terminate()


def figures(name, runs):
    for what, i in (("settings on the line", 0), ("first record logged", 1)):
        got = [r[i] * 1000 for r in runs if r[i] is not None]
        if not got:
            print(f"{name:28} {what:22} {'-':>9} {'-':>9}   (not measured)")
            continue
        missed = len(runs) - len(got)
        print(f"{name:28} {what:22} {statistics.median(got):9.1f} {max(got):9.1f}"
              + (f"   ({missed} of {len(runs)} missed)" if missed else ""))


def main():
    build = os.path.abspath(sys.argv[1])
    replugs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    tmp = tempfile.mkdtemp(prefix="replug_bench.")
    lock = os.path.join(tmp, "lock")
    os.mkdir(lock)
    subprocess.run(["mount", "--bind", lock, "/var/lock"], check=True)
    link = os.path.join(tmp, "ttyUSB0")
    meterd = f"{build}/portcall/meterd"

    results = {}
    data = os.path.join(tmp, "r.dat")
    proc = subprocess.Popen([meterd, "-r", "-9600", "-f" + data, link], stderr=subprocess.DEVNULL)
    results["meterd -r"] = [replug(build, link, data, 5) for _ in range(replugs)]
    proc.terminate()
    proc.wait()

    data = os.path.join(tmp, "restart.dat")
    loop = restart_loop([meterd, "-9600", "-f" + data, link])
    results["restart after 10 s"] = [replug(build, link, data, RESTART_SEC + 5)
                                     for _ in range(replugs)]
    loop.stop()

    tio = subprocess.Popen(["script", "-qfec", f"tio -b 9600 {link}", "/dev/null"],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    results["tio (script)"] = [replug(build, link, None, 5) for _ in range(replugs)]
    tio.terminate()

    print(f"{replugs} replugs each; milliseconds from the node becoming openable")
    print(f"{'logger':28} {'until':22} {'median':>9} {'maximum':>9}")
    for name, runs in results.items():
        figures(name, runs)


if __name__ == "__main__":
    main()
