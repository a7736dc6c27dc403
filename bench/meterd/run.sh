#!/usr/bin/env bash
# Logger benchmark: meterd logging a pseudo-terminal that streams records as fast as it carries
# them, beside a floor (a minimal loop that writes one timestamped line per record), with TZ
# unset and set; meterd -iso beside a floor that writes the same RFC 3339 stamp; then meterd's
# peak memory after 100 thousand and after 1 million records. With OTHER_BUILD, the meterd of
# that build (another version, built the same way) runs beside them too, as "before".
# Usage: bench/meterd/run.sh BUILD_DIR [RUNS [OTHER_BUILD]]   (as root: it makes PID and mount
# namespaces)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [RUNS [OTHER_BUILD]]}
exec unshare --mount --pid --fork --mount-proc --propagation private \
    python3 "$(dirname "$0")/measure.py" "$build" "${2:-5}" ${3:+"$3"}
