"""Runs meterd -m, mosquitto_pub -l and meterd without -m against a local broker, side by side,
and prints medians.

Run through run.sh: this script must be process 1 of a new PID and mount namespace, so that
meterd, started by it, runs in the foreground (a parent process id of 1 means no fork), and so
that a temporary directory can stand in for /var/lock. The board is bench/meterd's stream.
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TAIL = 0.5  # seconds of silence that end meterd's run (VTIME 5 on the line)
TOPIC = "bench/board1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_broker(tmp):
    port = free_port()
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                f"max_queued_messages 0\n" + ("user root\n" if os.getuid() == 0 else ""))
    broker = subprocess.Popen(["mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return broker, port
        except OSError:
            time.sleep(0.02)
    sys.exit("mosquitto did not start")


def start_subscriber(port, records):
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-q", "1", "-t", TOPIC,
                            "-C", str(records), "-W", "300"], stdout=subprocess.PIPE)
    time.sleep(1)  # subscribed
    return sub


def run(argv, stdin=None, stdout=subprocess.DEVNULL):
    """Starts argv; returns (Popen, start time)."""
    return subprocess.Popen(argv, stdin=stdin, stdout=stdout), time.monotonic()


def cpu_of(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{proc.args[0]} ended with {status:#x}")
    return usage.ru_utime + usage.ru_stime


def measure(build, tmp, port, kind, records):
    link = os.path.join(tmp, "board")
    data = os.path.join(tmp, "data")
    for p in (link, data):
        if os.path.lexists(p):
            os.unlink(p)
    sub = start_subscriber(port, records) if kind != "meterd" else None
    if kind == "mosquitto_pub":
        with open(os.path.join(tmp, "lines"), "rb") as lines:
            pub, start = run(["mosquitto_pub", "-p", str(port), "-q", "1", "-t", TOPIC, "-l"],
                             stdin=lines)
            got = sub.communicate()[0].count(b"\n")
            wall = time.monotonic() - start
            cpu = cpu_of(pub)
    else:
        board = subprocess.Popen([f"{build}/bench/meterd/meterd_stream", str(records), link],
                                 stderr=subprocess.DEVNULL)
        while not os.path.lexists(link):
            time.sleep(0.001)
        argv = [f"{build}/portcall/meterd", "-f" + data]
        if kind == "meterd -m":
            argv += [f"-mmqtt://127.0.0.1:{port}/{TOPIC}", "-q" + os.path.join(tmp, "buffer")]
        proc, start = run(argv + [link])
        if sub:
            got = sub.communicate()[0].count(b"\n")
            wall = time.monotonic() - start
            cpu = cpu_of(proc)
        else:
            cpu = cpu_of(proc)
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


def main():
    build = os.path.abspath(sys.argv[1])
    records = int(sys.argv[2])
    reps = int(sys.argv[3])
    tmp = tempfile.mkdtemp(prefix="mqtt_bench.")
    lock = os.path.join(tmp, "lock")
    os.mkdir(lock)
    subprocess.run(["mount", "--bind", lock, "/var/lock"], check=True)
    broker, port = start_broker(tmp)

    print(f"{records} records per run, median of {reps} runs; records/s until a subscriber "
          f"has them all, CPU of the publishing process")
    print(f"{'program':14} {'records/s':>10} {'CPU us/rec':>10}")
    kinds = ("meterd -m", "mosquitto_pub", "meterd")
    runs = {k: [] for k in kinds}
    for _ in range(reps):
        for kind in kinds:  # mosquitto_pub takes the lines meterd -m has just written
            runs[kind].append(measure(build, tmp, port, kind, records))
    for kind in kinds:
        rate = statistics.median(r[0] for r in runs[kind])
        cpu = statistics.median(r[1] for r in runs[kind])
        print(f"{kind:14} {rate:10.0f} {cpu:10.1f}")
    broker.terminate()
    broker.wait()


if __name__ == "__main__":
    main()
