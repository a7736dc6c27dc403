#!/usr/bin/env bash
# Replug benchmark: a board's node goes away and comes back, again and again; how long after the
# node becomes openable the logger has its settings on the line (and logs the first record),
# for meterd -r, for the service's restart path (meterd without -r started again 10 s after it
# ends, as Restart=always with RestartSec=10 does), and for tio's reconnect on the same link.
# Usage: bench/replug/run.sh BUILD_DIR [REPLUGS]   (as root: PID and mount namespaces; needs
# Debian's tio and script from bsdutils)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [REPLUGS]}
command -v tio >/dev/null || { echo "needs tio (apt-get install tio)" >&2; exit 1; }
exec unshare --mount --pid --fork --mount-proc --propagation private \
    python3 "$(dirname "$0")/measure.py" "$build" "${2:-20}"
