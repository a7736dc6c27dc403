#!/usr/bin/env bash
# Publishing benchmark: meterd -m logging a pseudo-terminal that streams records as fast as it
# carries them and publishing each to a local mosquitto, beside meterd -m -j (JSON objects),
# `mosquitto_pub -l -q 1` fed the same record lines, and meterd without -m: records per second
# (until a subscriber has them all) and CPU per record of the publishing process (all its
# threads). Then the system calls and disk bytes of a published record (strace), the drain of
# 100,000 buffered records and the start on them, and the longest delay of a record line into the data file while the
# broker's port drops every packet (nftables).
# Usage: bench/mqtt/run.sh BUILD_DIR [RECORDS [RUNS]]   (as root: PID, mount and network
# namespaces of its own; needs mosquitto, mosquitto-clients, strace, nftables, iproute2)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [RECORDS [RUNS]]}
exec unshare --mount --pid --net --fork --mount-proc --propagation private \
    python3 "$(dirname "$0")/measure.py" "$build" "${2:-20000}" "${3:-3}"
