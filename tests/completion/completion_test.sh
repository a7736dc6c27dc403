#!/usr/bin/env bash
# completion_test.sh SOURCE_DIR: the bash completion of portcall, meterd, hwalias and colsift on
# typed command lines, in a private mount namespace where /dev holds a few serial nodes and
# /etc/hwalias.d a system alias file, with a home alias file under a temporary HOME. Exit 77
# (skipped) without namespaces, except under CI, where that is a failure.
set -euo pipefail
src=$1
. "$src/tests/support/namespace.sh"
need_mount_namespace

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/dev/serial/by-id" "$tmp/alias" "$tmp/home/.hwalias.d" "$tmp/upper" "$tmp/work" \
    "$tmp/files/buffer"
touch "$tmp/dev/ttyUSB0" "$tmp/dev/ttyUSB1" "$tmp/dev/ttyACM0" "$tmp/dev/ttyS0" \
    "$tmp/dev/serial/by-id/usb-FTDI_A979L8FK-if00-port0" "$tmp/alias/sensor1.conf" \
    "$tmp/home/.hwalias.d/bench.conf" "$tmp/files/sensors.dat" "$tmp/dev/null"
ln -s /proc/self/fd "$tmp/dev/fd"

HOME=$tmp/home unshare -m --propagation private bash -euo pipefail -c '
    src=$1 tmp=$2
    . "$src/tests/support/namespace.sh"
    mount --bind /dev/null "$tmp/dev/null"
    mount --bind "$tmp/dev" /dev
    bind_alias_dir "$tmp"
    . "$src/packaging/completion/portcall.bash"
    . "$src/packaging/completion/colsift.bash"
    cd "$tmp/files"

    # The candidates offered for a typed line (a trailing space starts a new word), sorted.
    offered() {
        local COMP_WORDS COMP_CWORD COMPREPLY=()
        read -ra COMP_WORDS <<<"$1"
        [[ $1 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        local registered
        registered=$(complete -p "${COMP_WORDS[0]}")
        registered=${registered#*-F }
        "${registered%% *}"
        [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "
    }

    failed=0 passed=0
    while IFS="|" read -r line want; do
        got=$(offered "$line")
        if [ "$got" = "$want" ]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            printf "%-28s wanted: %s\n%-28s got:    %s\n" "\"$line\"" "$want" "" "$got"
        fi
    done <<"CASES"
portcall -1|-115200 -1200 -19200
portcall -23|-230400
meterd -57|-57600
meterd -l|
meterd -r|-r
portcall -r|
meterd -k|-kbuffer -ksensors.dat
meterd -q|-qbuffer
meterd -m|-mmqtt:// -mmqtts://
portcall -m|
portcall -u|-utc -utime
portcall -i|-iso
portcall -9600 -l|-loop
portcall --|--help --version
portcall -fsen|-fsensors.dat
portcall |/dev/serial/by-id/usb-FTDI_A979L8FK-if00-port0 /dev/ttyACM0 /dev/ttyUSB0 /dev/ttyUSB1 bench sensor1
portcall /dev/ttyU|/dev/ttyUSB0 /dev/ttyUSB1
portcall -date /dev/s|/dev/sensor1 /dev/serial/by-id/usb-FTDI_A979L8FK-if00-port0
meterd -f/tmp/x b|bench
portcall /dev/ttyUSB0 q|
hwalias |--help --version check list new show
hwalias list |-a
hwalias show |bench sensor1
hwalias show sensor1 |
hwalias new x |/dev/ttyACM0 /dev/ttyUSB0 /dev/ttyUSB1
hwalias new x --|--force --home
hwalias check se|sensor1 sensors.dat
colsift -|--help --version -h
colsift 2 |
CASES
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
' completion_test "$src" "$tmp"
