"""Runs meterd -m, mosquitto_pub -l and meterd without -m against a local broker, side by side,
and prints medians; then what one published record costs in system calls and disk bytes, the
drain of 100,000 buffered records, the start on them, and the longest delay of a record line
into the data file while the broker's port drops every packet.

Run through run.sh: this script must be process 1 of new PID, mount and network namespaces, so
that meterd, started by it, runs in the foreground (a parent process id of 1 means no fork),
a temporary directory can stand in for /var/lock, and the nftables rule that black-holes the
broker holds for this namespace's loopback only.
"""
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

TAIL = 0.5  # seconds of silence that end meterd's run (VTIME 5 on the line)
TOPIC = "bench/board1"
LOGGER_QUIET = 3  # meterd's status when the line's own VTIME ended the run


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, tmp):
        self.port = free_port()
        self.conf = os.path.join(tmp, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    f"max_queued_messages 0\n" + ("user root\n" if os.getuid() == 0 else ""))
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stderr=subprocess.DEVNULL)
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except OSError:
                time.sleep(0.01)
        sys.exit("mosquitto did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def start_subscriber(port, records, wait=300):
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-q", "1", "-t", TOPIC,
                            "-C", str(records), "-W", str(wait)], stdout=subprocess.PIPE)
    time.sleep(1)  # subscribed
    return sub


class PtyBoard:
    """A board the script drives: records written by a thread at `rate` a second (0: none),
    each holding the monotonic time it was sent, as T=<ns>."""

    def __init__(self, link, rate=0):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(self.path, link)
        self.link, self.rate, self.running = link, rate, True
        self.thread = threading.Thread(target=self.send, daemon=True)
        self.thread.start()

    def send(self):
        n = 0
        while self.running and self.rate:
            n += 1
            try:
                os.write(self.master, f"ID={n} T={time.monotonic_ns()}\n\x1a".encode())
            except OSError:
                pass
            time.sleep(1 / self.rate)

    def close(self):
        self.running = False
        self.thread.join()
        os.close(self.master)
        os.unlink(self.link)


def cpu_of(proc, allowed=(0,)):
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) not in allowed:
        sys.exit(f"{proc.args[0]} ended with {status:#x}")
    return usage.ru_utime + usage.ru_stime


def meterd_argv(build, tmp, data, link, port, publish, buffer="buffer", json=False):
    argv = [f"{build}/portcall/meterd", "-f" + data]
    if publish:
        argv += [f"-mmqtt://127.0.0.1:{port}/{TOPIC}", "-q" + os.path.join(tmp, buffer)]
    if json:
        argv.append("-j")
    return argv + [link]


def clear(*paths):
    for p in paths:
        if os.path.lexists(p):
            if os.path.isdir(p) and not os.path.islink(p):
                subprocess.run(["rm", "-rf", p], check=True)
            else:
                os.unlink(p)


def measure(build, tmp, port, kind, records):
    """One run of the rate benchmark: (records/s, CPU us per record)."""
    link = os.path.join(tmp, "board")
    data = os.path.join(tmp, "data")
    clear(link, data, os.path.join(tmp, "buffer"))
    sub = start_subscriber(port, records) if kind != "meterd" else None
    if kind == "mosquitto_pub":
        with open(os.path.join(tmp, "lines"), "rb") as lines:
            start = time.monotonic()
            pub = subprocess.Popen(["mosquitto_pub", "-p", str(port), "-q", "1", "-t", TOPIC,
                                    "-l"], stdin=lines)
            got = sub.communicate()[0].count(b"\n")
            wall = time.monotonic() - start
            cpu = cpu_of(pub)
    else:
        board = subprocess.Popen([f"{build}/bench/meterd/meterd_stream", str(records), link],
                                 stderr=subprocess.DEVNULL)
        while not os.path.lexists(link):
            time.sleep(0.001)
        start = time.monotonic()
        proc = subprocess.Popen(meterd_argv(build, tmp, data, link, port, kind != "meterd",
                                            json=kind == "meterd -m -j"),
                                stdout=subprocess.DEVNULL)
        if sub:
            got = sub.communicate()[0].count(b"\n")
            wall = time.monotonic() - start
            cpu = cpu_of(proc, (LOGGER_QUIET,))
        else:
            cpu = cpu_of(proc, (LOGGER_QUIET,))
            wall = time.monotonic() - start - TAIL
            got = records
        board.wait()
        with open(data, "rb") as f:
            text = f.read()
        written = text.count(b"\n")
        if written != records:
            sys.exit(f"{kind}: {records} records sent, {written} lines written")
        with open(os.path.join(tmp, "lines"), "wb") as f:
            f.write(text)  # the same record lines for mosquitto_pub -l
    if got != records:
        sys.exit(f"{kind}: {records} records, {got} received")
    return records / wall, cpu / records * 1e6


def calls_per_record(build, tmp, port, records):
    """System calls of a published record, from strace: writes to the buffer's files, files
    made, removed and renamed; and the buffer's bytes on disk per record."""
    link = os.path.join(tmp, "board")
    data = os.path.join(tmp, "data")
    trace = os.path.join(tmp, "trace")
    clear(link, data, os.path.join(tmp, "buffer"), trace)
    sub = start_subscriber(port, records)
    board = subprocess.Popen([f"{build}/bench/meterd/meterd_stream", str(records), link],
                             stderr=subprocess.DEVNULL)
    while not os.path.lexists(link):
        time.sleep(0.001)
    proc = subprocess.Popen(["strace", "-f", "-qq", "-y", "-o", trace, "-e",
                             "trace=write,pwrite64,writev,openat,creat,unlink,unlinkat,rename,"
                             "renameat,renameat2"] +
                            meterd_argv(build, tmp, data, link, port, True),
                            stdout=subprocess.DEVNULL)
    got = sub.communicate()[0].count(b"\n")
    proc.wait()
    board.wait()
    buffer_writes = made = removed = renamed = 0
    with open(trace) as f:
        for line in f:
            if re.search(r"\b(write|pwrite64|writev)\(\d+<[^>]*segment-", line):
                buffer_writes += 1
            elif "openat(" in line and "O_CREAT" in line:
                made += 1
            elif re.search(r"\bunlink(at)?\(", line):
                removed += 1
            elif re.search(r"\brename(at2?)?\(", line):
                renamed += 1
    bdir = os.path.join(tmp, "buffer", link.replace("/", "_"))  # the board's, by its argument
    disk = sum(os.path.getsize(os.path.join(bdir, n)) for n in os.listdir(bdir)
               if n.startswith("segment-"))
    return got, buffer_writes, made, removed, renamed, disk


def drain_and_start(build, tmp, broker, records):
    """100,000 records buffered while the broker is away; then, with the broker back, the time
    from meterd's start to its first record line logged, and the drain rate."""
    link = os.path.join(tmp, "board")
    data = os.path.join(tmp, "data")
    clear(link, data, os.path.join(tmp, "drainbuf"))
    broker.stop()
    board = subprocess.Popen([f"{build}/bench/meterd/meterd_stream", str(records), link],
                             stderr=subprocess.DEVNULL)
    while not os.path.lexists(link):
        time.sleep(0.001)
    proc = subprocess.Popen(meterd_argv(build, tmp, data, link, broker.port, True, "drainbuf"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cpu_of(proc, (LOGGER_QUIET,))
    board.wait()
    broker.start()
    sub = start_subscriber(broker.port, records)
    clear(data)
    board = PtyBoard(link, rate=100)
    start = time.monotonic()
    proc = subprocess.Popen(meterd_argv(build, tmp, data, link, broker.port, True, "drainbuf"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first = None
    while first is None and time.monotonic() - start < 30:
        if os.path.exists(data) and os.path.getsize(data) > 0:
            first = time.monotonic() - start
        time.sleep(0.001)
    got = sub.communicate()[0].count(b"\n")
    drained = time.monotonic() - start
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    board.close()
    return first, got, got / drained


def longest_delay(build, tmp, port, publish, seconds=20, rate=200):
    """The longest time from a record's sending to its line in the data file (and the 99th
    percentile), with the board at `rate` records a second."""
    link = os.path.join(tmp, "board")
    data = os.path.join(tmp, "data")
    clear(link, data, os.path.join(tmp, "holebuf"))
    board = PtyBoard(link, rate=rate)
    proc = subprocess.Popen(meterd_argv(build, tmp, data, link, port, publish, "holebuf"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    delays, seen, end = [], 0, time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.exists(data):
            with open(data, "rb") as f:
                f.seek(seen)
                chunk = f.read()
            now = time.monotonic_ns()
            whole = chunk[:chunk.rfind(b"\n") + 1]
            seen += len(whole)
            for m in re.finditer(rb" T=(\d+)", whole):
                delays.append((now - int(m.group(1))) / 1e6)
        time.sleep(0.001)
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    board.close()
    delays.sort()
    return len(delays), delays[-1], delays[int(len(delays) * 0.99)]


def main():
    build = os.path.abspath(sys.argv[1])
    records = int(sys.argv[2])
    reps = int(sys.argv[3])
    tmp = tempfile.mkdtemp(prefix="mqtt_bench.")
    lock = os.path.join(tmp, "lock")
    os.mkdir(lock)
    subprocess.run(["mount", "--bind", lock, "/var/lock"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    broker = Broker(tmp)

    print(f"{records} records per run, median of {reps} runs; records/s until a subscriber "
          f"has them all, CPU of the publishing process (all its threads)")
    print(f"{'program':14} {'records/s':>10} {'CPU us/rec':>10}")
    kinds = ("meterd -m", "meterd -m -j", "mosquitto_pub", "meterd")
    runs = {k: [] for k in kinds}
    for _ in range(reps):
        for kind in kinds:  # mosquitto_pub takes the lines meterd -m has just written
            runs[kind].append(measure(build, tmp, broker.port, kind, records))
    med = {}
    for kind in kinds:
        med[kind] = (statistics.median(r[0] for r in runs[kind]),
                     statistics.median(r[1] for r in runs[kind]))
        print(f"{kind:14} {med[kind][0]:10.0f} {med[kind][1]:10.1f}")
    print(f"meterd -m / mosquitto_pub: CPU per record {med['meterd -m'][1] / med['mosquitto_pub'][1]:.2f}x, "
          f"records/s {med['meterd -m'][0] / med['mosquitto_pub'][0]:.2f}x")
    print(f"meterd -m -j / meterd -m: CPU per record {med['meterd -m -j'][1] / med['meterd -m'][1]:.2f}x, "
          f"records/s {med['meterd -m -j'][0] / med['meterd -m'][0]:.2f}x")

    got, writes, made, removed, renamed, disk = calls_per_record(build, tmp, broker.port, records)
    print(f"\nstrace of meterd -m, {got} records published: {writes / got:.3f} writes to the "
          f"buffer per record; files made {made}, removed {removed}, renamed {renamed} in all "
          f"({(made + removed) / got:.5f} made or removed per record); "
          f"{disk / got:.1f} buffer bytes on disk per record")

    first, got, rate = drain_and_start(build, tmp, broker, 100000)
    print(f"\n100000 records buffered: first record line logged {first * 1000:.0f} ms after the "
          f"start; drained {got} at {rate:.0f} records/s")

    subprocess.run(["nft", "add table inet bench; add chain inet bench out "
                    "{ type filter hook output priority 0; }; "
                    f"add rule inet bench out tcp dport {broker.port} drop"], check=True)
    print("\nbroker's port black-holed (every packet dropped), 200 records/s for 20 s:")
    for publish in (True, False):
        n, most, p99 = longest_delay(build, tmp, broker.port, publish)
        print(f"{'meterd -m' if publish else 'meterd':14} longest delay into the data file "
              f"{most:.1f} ms, 99th percentile {p99:.1f} ms ({n} records)")
    subprocess.run(["nft", "delete table inet bench"], check=True)
    broker.stop()


if __name__ == "__main__":
    main()
