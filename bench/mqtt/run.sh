#!/usr/bin/env bash
# Publishing benchmark: meterd -m logging a pseudo-terminal that streams records as fast as it
# carries them and publishing each to a local mosquitto, beside `mosquitto_pub -l -q 1` fed the
# same record lines, and beside meterd without -m. Records per second (until a subscriber has
# them all) and CPU per record of the publishing process (all its threads).
# Usage: bench/mqtt/run.sh BUILD_DIR [RECORDS [RUNS]]   (as root: PID and mount namespaces;
# needs mosquitto and mosquitto-clients)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [RECORDS [RUNS]]}
exec unshare --mount --pid --fork --mount-proc --propagation private \
    python3 "$(dirname "$0")/measure.py" "$build" "${2:-20000}" "${3:-3}"
