#!/usr/bin/env bash
# boot_test.sh BUILD_DIR SOURCE_DIR: the meterd@ service under a real service manager. Boots a
# minimal Debian root (tools/debian-root.sh, from this machine's apt sources) with systemd as
# process 1 in a container (systemd-nspawn), installs the package made from the build, and runs
# meterd@sensor1 on a simulated board whose pseudo-terminal stands in for a USB adapter: it gets
# an adapter's owner and mode (root:dialout 0660), /dev/sensor1 links to it, and a drop-in of
# this test's own adds `DeviceAllow=char-pts rw` to the unit, whose device list holds serial
# adapters only. Checks that the logger runs as the unprivileged user, logs into
# /var/lib/meterd, reopens its data file on SIGHUP with no record lost, puts the line back and
# leaves no lock at `systemctl stop`, and, when the board goes away and comes back, waits for
# it in the same run (no restart), says so in its status, and logs again. Then the package's
# life as the maintainer scripts see it: the install enables and starts nothing; an upgrade (the
# same package as a later version, every file replaced) restarts the running instance from the
# new program; a removal while it runs stops it and disables it (no meterd process left, the unit
# gone); installing again enables nothing; a purge of the package with an instance enabled and
# running leaves no link and no process, and keeps the user meterd. meterd -m says what is
# missing when the MQTT client library, which the package only recommends, is not installed
# (the root has none).
#
# Needs root and takes a minute or two: it runs under CI (CI=true, where a missing root is a
# failure) or when PORTCALL_BOOT_TEST=1; otherwise it is skipped (exit 77).
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)

if [ "${CI:-}" != true ] && [ "${PORTCALL_BOOT_TEST:-}" != 1 ]; then
    echo "the boot test runs under CI or with PORTCALL_BOOT_TEST=1" >&2
    exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "the boot test boots a container: needs root" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

# The root is large: /var/tmp rather than a /tmp that may be a small tmpfs.
tmp=$(mktemp -d /var/tmp/portcall-boot.XXXXXX)
nspawn_pid= leader=
cleanup() {
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # SIGTERM asks the container's systemd to power off.
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        for _ in $(seq 60); do
            kill -0 "$nspawn_pid" 2>/dev/null || break
            sleep 0.5
        done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    if [ -n "$leader" ]; then
        inside journalctl --no-pager -n 60 -u 'meterd@*' -u 'board*' >&2 || true
    fi
    exit 1
}

echo "== the package"
(cd "$build" && cpack -G DEB -B "$tmp/deb" >"$tmp/cpack.log" 2>&1) || {
    cat "$tmp/cpack.log"
    exit 1
}

echo "== a minimal root with systemd (tools/debian-root.sh)"
# The root is kept between runs of this machine (a week at most, and only while the machine's
# apt sources and the package list stay the same): PORTCALL_ROOT_CACHE names the folder, or
# "none" for a root made afresh.
root=$tmp/root
cache=${PORTCALL_ROOT_CACHE:-/var/cache/portcall/roots}
cache_option=(--cache="$cache")
[ "$cache" != none ] || cache_option=()
bash "$src/tools/debian-root.sh" --include=systemd,systemd-sysv,dbus,adduser,procps \
    "${cache_option[@]}" "$root" >"$tmp/debian-root.log" 2>&1 || {
    cat "$tmp/debian-root.log"
    exit 1
}
tail -n 2 "$tmp/debian-root.log"
cp "$tmp"/deb/portcall_*.deb "$root/root/portcall.deb"
# The upgrade: the same package as the next version.
version=$(dpkg-deb --field "$root/root/portcall.deb" Version)
dpkg-deb --raw-extract "$root/root/portcall.deb" "$tmp/next"
sed -i "s/^Version: .*/Version: $version+next/" "$tmp/next/DEBIAN/control"
dpkg-deb --root-owner-group --build "$tmp/next" "$root/root/portcall-next.deb" >/dev/null
cp "$build/tools/simboard/simboard" "$root/usr/local/bin/simboard"
# The test's own drop-in: a pseudo-terminal is the board here.
mkdir -p "$root/etc/systemd/system/meterd@.service.d"
cat >"$root/etc/systemd/system/meterd@.service.d/test-board.conf" <<'EOF'
# The boot test's board is a pseudo-terminal, not a serial adapter.
[Service]
DeviceAllow=char-pts rw
EOF

echo "== booting it (systemd-nspawn)"
# --keep-unit: the container stays in the test's own scope instead of asking a host service
# manager, which there may be none of, for one; --register=no: no machine manager either.
systemd-nspawn --quiet --boot --register=no --keep-unit --console=passive \
    --directory="$root" --machine=meterd-boot >"$tmp/nspawn.log" 2>&1 &
nspawn_pid=$!
# The container's process 1 is the child of nspawn that runs systemd.
leader=
for _ in $(seq 150); do
    for pid in $(ps -o pid= --ppid "$nspawn_pid"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && leader=$pid
    done
    [ -n "$leader" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
done
[ -n "$leader" ] || {
    cat "$tmp/nspawn.log" >&2
    fail "the container did not start"
}

# Runs a command in the container.
inside() {
    nsenter --target "$leader" --all env -i PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# Waits until a command in the container succeeds, up to $1 seconds.
wait_for() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until inside sh -c "$*" 2>/dev/null; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.5
    done
}

# Lines in a file of the container (0 when there is none).
lines() {
    inside sh -c "cat $1 2>/dev/null | wc -l"
}

# Until its bus is up, systemctl says "offline".
state=
for _ in $(seq 120); do
    state=$(timeout 90 nsenter --target "$leader" --all systemctl is-system-running --wait 2>/dev/null) || true
    [ "$state" = offline ] || [ -z "$state" ] || break
    sleep 0.5
done
echo "system: $state (after ${SECONDS} s of the test)"
case $state in
running) ;;
degraded) inside systemctl --no-pager --failed ;;
*)
    cat "$tmp/nspawn.log" >&2
    fail "the container's systemd did not come up"
    ;;
esac

# The meterd processes in the container, and the enable links of meterd@ instances.
meterd_processes() {
    inside pgrep -x meterd || true
}
instance_links() {
    inside sh -c 'ls -d /etc/systemd/system/*.wants/meterd@* 2>/dev/null' || true
}

echo "== dpkg -i: the service's user; nothing enabled or started"
inside dpkg -i /root/portcall.deb >/dev/null
inside id meterd
inside id -nG meterd | grep -qw dialout || fail "meterd is not in dialout"
[ -z "$(instance_links)" ] || fail "the install enabled $(instance_links)"
[ -z "$(meterd_processes)" ] || fail "the install started meterd"

dat=/var/lib/meterd/sensor1.dat
lock=/run/lock/LCK..sensor1

# Starts a board as a transient service of the container, whose device end /dev/sensor1 gets
# the owner and mode that udev gives a USB serial adapter.
start_board() {
    local unit=$1
    shift
    inside systemd-run --quiet --unit="$unit" /usr/local/bin/simboard --link /dev/sensor1 "$@"
    wait_for 10 'test -L /dev/sensor1' || fail "$unit did not start"
    inside sh -c 'pts=$(readlink /dev/sensor1) && chgrp dialout "$pts" && chmod 660 "$pts"'
}

echo "== meterd -m without the MQTT client library, which the package only recommends"
# It says so where it was started and logs all the same; the board's quiet limit ends it.
start_board board0 --stream 10 --records 5 --vtime 5
status=0
said=$(inside /usr/bin/meterd -mmqtt://localhost/sensors/x -q/tmp/meterd-buffer \
    -f/tmp/without-library.dat /dev/sensor1 2>&1) || status=$?
echo "$said (status $status)"
[[ $status = 0 && $said == *"Couldn't load the MQTT client library: "*"(install libmosquitto1)"* ]] ||
    fail "meterd -m without the library"
wait_for 10 "[ \$(wc -l </tmp/without-library.dat) -ge 3 ] && test ! -e $lock" ||
    fail "meterd -m without the library does not log"
inside systemctl stop board0

echo "== meterd@sensor1 on a board that sends 60 records, 10 a second"
start_board board1 --stream 10 --records 60
settings_before=$(inside sh -c 'stty -g -F "$(readlink /dev/sensor1)"')
inside systemctl start meterd@sensor1
wait_for 10 "[ \$(wc -l <$dat) -ge 10 ]" || fail "no records in $dat"
pid=$(inside systemctl show -p MainPID --value meterd@sensor1)
who=$(inside ps -o user=,group= -p "$pid")
echo "main process $pid runs as: $who"
[[ $who =~ ^meterd\ +meterd$ ]] || fail "meterd runs as '$who', not as the user meterd"
groups=$(inside ps -o supgrp= -p "$pid")
echo "supplementary groups: $groups"
[[ ,$groups, =~ ,dialout, ]] || fail "meterd is not in dialout"
mode=$(inside stat -c '%U:%G %a' "$dat")
echo "$dat: $mode"
[ "$mode" = "meterd:meterd 640" ] || fail "$dat is $mode, wanted meterd:meterd 640"
inside stat -c '%U %a' /var/lib/meterd
owner=$(inside stat -c %U "$lock") || fail "no lock file $lock"
[ "$owner" = meterd ] || fail "$lock belongs to $owner"

echo "== rotation: mv, then SIGHUP"
inside mv "$dat" "$dat.1"
inside systemctl kill --signal=HUP --kill-whom=main meterd@sensor1
# The board has sent its 60 records once the count stops growing.
total=-1
while [ "$total" != "$(cat "$root$dat.1" "$root$dat" | wc -l)" ]; do
    total=$(cat "$root$dat.1" "$root$dat" | wc -l)
    sleep 2
done
before=$(lines "$dat.1") after=$(lines "$dat")
echo "records before the rotation: $before, after: $after"
[ "$after" -gt 0 ] || fail "nothing was logged into the new $dat"
# The board's records run through a cycle of 21 (T= steps through 7 values, V_MCU= through 3),
# so a record lost anywhere, the rotation included, breaks the sequence of the two files.
awk '{
    for (i = 1; i <= NF; i++) {
        if ($i ~ /^T=/) t = substr($i, 3)
        if ($i ~ /^V_MCU=/) v = substr($i, 7)
    }
    a = int((t - 21.2) * 10 + 0.5); b = int((3.30 - v) * 100 + 0.5)
    for (k = 0; k < 21; k++) if (k % 7 == a && k % 3 == b) break
    if (NR > 1 && k != (p + 1) % 21) { print "a record is missing before: " $0; bad = 1 }
    p = k
} END { exit bad }' "$root$dat.1" "$root$dat" || fail "records lost"
inside systemctl is-active --quiet meterd@sensor1 || fail "meterd ended at SIGHUP"

echo "== systemctl stop"
inside systemctl stop meterd@sensor1
! inside systemctl is-active --quiet meterd@sensor1 || fail "meterd@sensor1 still active"
inside test ! -e "$lock" || fail "the lock $lock is left"
settings_after=$(inside sh -c 'stty -g -F "$(readlink /dev/sensor1)"')
[ "$settings_after" = "$settings_before" ] || fail "line settings not put back"
inside systemctl stop board1

echo "== the board goes away and comes back"
start_board board2 --stream 10
logged=$(lines "$dat")
inside systemctl start meterd@sensor1
wait_for 10 "[ \$(wc -l <$dat) -gt $((logged + 5)) ]" || fail "meterd@sensor1 does not log again"
status=$(inside systemctl show -p StatusText --value meterd@sensor1)
echo "status while logging: $status"
[ "$status" = "logging /dev/sensor1" ] || fail "the status says '$status'"
# The line hangs up: meterd (-r) lets go of it and waits, in the same run.
inside systemctl stop board2
wait_for 10 "systemctl show -p StatusText --value meterd@sensor1 | grep -q '^waiting for /dev/sensor1 since '" ||
    fail "the status does not say that meterd waits: $(inside systemctl show -p StatusText --value meterd@sensor1)"
inside systemctl status --no-pager meterd@sensor1 | grep -q 'Status: "waiting for /dev/sensor1 since ' ||
    fail "systemctl status does not show the wait"
inside test ! -e "$lock" || fail "the lock $lock stays while the board is away"
# The new device end gets its group a moment after it appears, as udev gives it.
start_board board3 --stream 10
logged=$(lines "$dat")
wait_for 10 "[ \$(wc -l <$dat) -gt $((logged + 5)) ]" ||
    fail "no records after the board came back"
restarts=$(inside systemctl show -p NRestarts --value meterd@sensor1)
echo "restarts: $restarts, records: $(lines "$dat")"
[ "$restarts" = 0 ] || fail "meterd@sensor1 was restarted $restarts times"
inside systemctl is-active --quiet meterd@sensor1 || fail "meterd@sensor1 is not active"
status=$(inside systemctl show -p StatusText --value meterd@sensor1)
[ "$status" = "logging /dev/sensor1" ] || fail "the status says '$status' after the return"
inside journalctl --no-pager -u meterd@sensor1 | grep -q 'Line /dev/sensor1 hung up, waiting for it' ||
    fail "the journal does not say that the line hung up"
inside journalctl --no-pager -u meterd@sensor1 | grep -Eq 'Line /dev/sensor1 back after [0-9.]+ s' ||
    fail "the journal does not say that the line came back"
inside systemctl stop meterd@sensor1
inside test ! -e "$lock" || fail "the lock $lock is left"

echo "== the unit as the service manager sees it (with the test's drop-in)"
inside systemd-analyze security --no-pager meterd@sensor1.service | grep -v '^✓' || true

# Starts meterd@sensor1 enabled, and waits until it logs.
enable_and_log() {
    inside systemctl enable --now meterd@sensor1 2>&1
    logged=$(lines "$dat")
    wait_for 20 "[ \$(wc -l <$dat) -gt $((logged + 3)) ]" || fail "meterd@sensor1 does not log"
}
main_pid() {
    inside systemctl show -p MainPID --value meterd@sensor1
}

echo "== upgrade to $version+next while meterd@sensor1 runs"
enable_and_log
before=$(main_pid)
echo "before: process $before runs $(inside readlink "/proc/$before/exe")"
inside dpkg -i /root/portcall-next.deb >/dev/null
# The old process's program was replaced: it would read "/usr/bin/portcall (deleted)".
wait_for 10 '[ "$(readlink /proc/$(systemctl show -p MainPID --value meterd@sensor1)/exe)" = /usr/bin/portcall ]' ||
    fail "meterd@sensor1 does not run the new program"
after=$(main_pid)
echo "after: process $after runs $(inside readlink "/proc/$after/exe")"
[ "$after" != "$before" ] || fail "meterd@sensor1 was not restarted"
[ "$(inside systemctl is-enabled meterd@sensor1)" = enabled ] || fail "the upgrade disabled it"
logged=$(lines "$dat")
wait_for 20 "[ \$(wc -l <$dat) -gt $((logged + 3)) ]" || fail "no records after the upgrade"

echo "== dpkg -r portcall while meterd@sensor1 runs"
said=$(inside dpkg -r portcall 2>&1)
echo "$said"
[[ $said == *"disabled meterd@sensor1.service"* ]] || fail "the removal did not say what it disabled"
[ -z "$(meterd_processes)" ] || fail "meterd goes on running: $(meterd_processes)"
state=$(inside systemctl show -p LoadState -p ActiveState --value meterd@sensor1 | paste -sd ' ')
echo "meterd@sensor1: $state"
[ "$state" = "not-found inactive" ] || fail "meterd@sensor1 is $state after the removal"
[ -z "$(instance_links)" ] || fail "the removal left $(instance_links)"

echo "== dpkg -i again: nothing enabled or started unasked"
inside dpkg -i /root/portcall-next.deb >/dev/null
sleep 2
[ -z "$(instance_links)" ] || fail "the new install enabled $(instance_links)"
[ "$(inside systemctl is-enabled meterd@sensor1)" = disabled ] || fail "meterd@sensor1 is enabled"
[ -z "$(meterd_processes)" ] || fail "the new install started meterd"

echo "== dpkg --purge portcall with meterd@sensor1 enabled and running"
enable_and_log
said=$(inside dpkg --purge portcall 2>&1)
echo "$said"
[ -z "$(meterd_processes)" ] || fail "meterd goes on running after the purge"
[ -z "$(instance_links)" ] || fail "the purge left $(instance_links)"
inside getent passwd meterd >/dev/null || fail "the purge removed the user meterd"
[[ $said == *"the system user meterd and its group are kept"* ]] || fail "the purge kept the user silently"
[[ $said == *"/var/lib/meterd, the logged data, is kept"* ]] || fail "the purge kept the data silently"
inside systemctl stop board3
echo "boot test passed"
