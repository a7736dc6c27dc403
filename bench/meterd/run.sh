#!/usr/bin/env bash
# Logger benchmark: meterd logging a pseudo-terminal that streams records as fast as it carries
# them, beside a floor (a minimal loop that writes one timestamped line per record), with TZ
# unset and set; then meterd's peak memory after 100 thousand and after 1 million records.
# Usage: bench/meterd/run.sh BUILD_DIR [RUNS]   (as root: it makes PID and mount namespaces)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [RUNS]}
exec unshare --mount --pid --fork --mount-proc --propagation private \
    python3 "$(dirname "$0")/measure.py" "$build" "${2:-5}"
