#!/usr/bin/env bash
# inside.sh BUILD_DIR SOURCE_DIR: the steps of package_test.sh inside its chroot, where
# /tmp/debs holds the packages (portcall, libhwalias1, libhwalias-dev) and the build and source
# trees are bound read-only at /tmp/build and /tmp/src. CC and MULTIARCH name the target's C compiler and library directory
# (PKG_CONFIG_LIBDIR is set for a cross-built package).
set -euo pipefail
build=$1 src=$2
simboard=$build/tools/simboard/simboard
board_tmp=/tmp
. "$src/tools/simboard/boards.sh"
trap stop_boards EXIT

# Fails the test with a message unless the text ($2) matches the pattern ($3).
expect() {
    if ! [[ $2 =~ $3 ]]; then
        echo "$1: got '$2', wanted /$3/" >&2
        exit 1
    fi
}

# portcall alone: its programs link the library statically.
echo "== dpkg -i portcall"
dpkg -i /tmp/debs/portcall_*.deb >/dev/null
for f in /usr/bin/portcall /usr/bin/meterd /usr/bin/colsift /usr/bin/hwalias \
    /usr/lib/systemd/system/meterd@.service /usr/share/bash-completion/completions/hwalias; do
    [ -e "$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
[ "$(readlink /usr/bin/meterd)" = portcall ]
man -w portcall meterd colsift hwalias >/dev/null
man -w 5 hwalias.conf >/dev/null

echo "== portcall: a query"
start_board --id 5
expect portcall "$(/usr/bin/portcall "$board_dev" q1)" '^ID=5 T=[0-9.]+ V_MCU=[0-9.]+$'

echo "== meterd: logging in the foreground, as the child of process 1"
# The board falls quiet after its records and ends reads after a second of silence (its
# VMIN 0 and VTIME 10, a quiet limit set on purpose), so meterd ends by itself, with status 3.
# Started by process 1 of a new PID namespace (with a /proc of its own), meterd does not detach.
start_board --id 6 --stream 4 --records 6 --vtime 10
sleep 0.3
status=0
# (The shell must not exec meterd, which would then be process 1 itself.)
unshare --pid --fork --mount-proc bash -c '"$@"; exit $?' meterd /usr/bin/meterd -f/tmp/sensors.dat \
    "$board_dev" || status=$?
expect "meterd status" "$status" '^3$'
cat /tmp/sensors.dat
expect "meterd data" "$(tail -n 1 /tmp/sensors.dat)" \
    '^[0-9]{4}-[0-9]{2}-[0-9]{2} [ 0-9]{2}:[0-9]{2}:[0-9]{2} UT=[0-9]+ ID=6 T=[0-9.]+ V_MCU=[0-9.]+$'
[ -z "$(ls -A /run/lock)" ] || { echo "meterd left its lock file" >&2; exit 1; }

echo "== colsift on meterd's data"
expect colsift "$(/usr/bin/colsift 2 T=%s ID=%s X=%s </tmp/sensors.dat | tail -n 1)" \
    '^[0-9-]+ [0-9:]+ [0-9.]+ 6 Miss $'

if command -v systemd-analyze >/dev/null; then
    echo "== systemd-analyze verify meterd@.service"
    systemd-analyze verify /usr/lib/systemd/system/meterd@.service
    # How much the installed unit leaves exposed, on systemd's scale of 0 (safe) to 10: at most
    # 1.5 (15 tenths), so that a change that loosens the sandbox fails here.
    echo "== systemd-analyze security --offline=true meterd@sensor1.service"
    systemd-analyze security --offline=true --threshold=15 --no-pager meterd@sensor1.service |
        grep -v '^✓'
    systemd-analyze security --offline=true --threshold=15 meterd@sensor1.service >/dev/null ||
        { echo "the meterd@ sandbox leaves more than 1.5 exposed" >&2; exit 1; }
    echo "== the same with the example drop-in that publishes to a broker"
    mkdir -p /etc/systemd/system/meterd@.service.d
    cp /usr/share/doc/portcall/examples/meterd-mqtt.conf /etc/systemd/system/meterd@.service.d/
    systemd-analyze verify /usr/lib/systemd/system/meterd@.service
    rm -r /etc/systemd/system/meterd@.service.d
fi

echo "== the service's user: meterd, in dialout"
expect "meterd's groups" "$(id -nG meterd)" '^meterd dialout$'

echo "== hwalias list, on a fixture machine with the alias sensor1 of its adapter"
printf '#!/bin/sh\nexec /usr/bin/hwalias list\n' >/tmp/list.sh
chmod +x /tmp/list.sh
listed=$(sh "$src/tests/c/sandbox.sh" "$build/tests/fixtures/make_sysfs_tree" \
    "$src/tests/fixtures/laptop-ftdi-cdc.manifest" /tmp/list.sh)
echo "$listed"
expect "hwalias list" "$listed" 'ttyUSB0'
expect "hwalias list" "$listed" 'sensor1'

echo "== dpkg -i libhwalias1 libhwalias-dev"
dpkg -i /tmp/debs/libhwalias1_*.deb /tmp/debs/libhwalias-dev_*.deb >/dev/null
man -w 3 hwalias >/dev/null

echo "== a C program built with pkg-config against the installed library"
# shellcheck disable=SC2046 # the flags are words, as on a user's command line
"$CC" -o /tmp/header_test "$src/tests/c/header_test.c" $(pkg-config --cflags --libs hwalias)
# The target's own loader lists what it loads (ldd knows only the build machine's loaders).
expect "library loaded" "$(LD_TRACE_LOADED_OBJECTS=1 /tmp/header_test)" \
    "libhwalias\\.so\\.1 => /(usr/)?lib/$MULTIARCH/"
sh "$src/tests/c/sandbox.sh" "$build/tests/fixtures/make_sysfs_tree" \
    "$src/tests/fixtures/laptop-ftdi-cdc.manifest" /tmp/header_test

# Without a running service manager: an enabled instance is disabled by the removal, and says so.
echo "== dpkg -r portcall, with meterd@sensor1 enabled"
stop_boards
systemctl enable meterd@sensor1.service 2>&1
link=/etc/systemd/system/multi-user.target.wants/meterd@sensor1.service
[ -L "$link" ] || { echo "systemctl enable made no link $link" >&2; exit 1; }
removed=$(dpkg -r portcall 2>&1)
echo "$removed"
if [ -L "$link" ]; then
    echo "the removal left $link" >&2
    exit 1
fi
expect "dpkg -r" "$removed" 'disabled meterd@sensor1\.service'

echo "== dpkg --purge"
purged=$(dpkg --purge portcall libhwalias-dev libhwalias1 2>&1)
echo "$purged"
# Debian keeps system users: the purge keeps meterd, and says so.
getent passwd meterd >/dev/null || { echo "the purge removed the user meterd" >&2; exit 1; }
expect "dpkg --purge" "$purged" 'the system user meterd and its group are kept'
