#!/usr/bin/env bash
# fresh-root.sh [--container] [COMMAND...]: proves that the README's two commands set everything
# up on a plain Debian. Builds a minimal root with tools/debian-root.sh (mmdebstrap, variant
# minbase: bash and apt-get, no make, compiler or CMake) of this machine's release from this
# machine's apt sources, copies a clean clone of this repository's HEAD into it and runs
# `./run COMMAND` for each command given (default: demo, then test) in it, as root:
#   (default)     with the fresh root as the root of a private mount namespace holding /proc,
#                 /dev and /sys, as on a machine of its own;
#   --container   in a systemd-nspawn container of the fresh root (package systemd-container),
#                 as container-based CI runs it.
# Prints each command's time, result and test totals. Needs root and the package archives that
# this machine's apt sources name; takes a while (packages, two builds).
# The root is removed at the end unless KEEP_ROOT=1.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    echo "usage: tools/fresh-root.sh [--container] [demo|test|build|package...]" >&2
    exit 2
}

way=private-root
case ${1:-} in
--container)
    way=container
    shift
    ;;
-*)
    usage
    ;;
esac
commands=("$@")
[ ${#commands[@]} -gt 0 ] || commands=(demo test)

if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-root.sh: needs root (mmdebstrap, chroot and mounts)" >&2
    exit 1
fi
needed=(mmdebstrap)
[ $way = private-root ] || needed+=(systemd-container)
for p in "${needed[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" \
            >/dev/null </dev/null
done

work=$(mktemp -d /var/tmp/fresh-root.XXXXXX)
cleanup() {
    if [ "${KEEP_ROOT:-}" = 1 ]; then
        echo "root kept in $work/root"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

start=$SECONDS
echo "== a minimal Debian root (tools/debian-root.sh), from this machine's apt sources"
bash "$src/tools/debian-root.sh" "$work/root"
# apt-get in the root reaches the archives with the machine's name servers.
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
git clone --quiet "$src" "$work/root/root/portcall"
echo "   minimal root (Debian $(cat "$work/root/etc/debian_version")) ready in" \
    "$((SECONDS - start)) s"

# The environment of the commands: a login's, with the proxies apt may need.
environment=(HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb "CI=${CI:-}")
for v in http_proxy https_proxy no_proxy; do
    if [ -n "${!v:-}" ]; then
        environment+=("$v=${!v}")
    fi
done

# ./run $2 with the fresh root $1 as the root of a private mount namespace (pivot_root, not a
# mere chroot), as on a real system: the tests make mount namespaces of their own and look at
# other processes through /proc.
in_private_root() {
    unshare -m --propagation private bash -euc '
        root=$1 command=$2
        shift 2
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --rbind /sys "$root/sys"
        mount -t tmpfs tmpfs "$root/run"
        mkdir -p "$root/run/lock" "$root/.old-root"
        cd "$root"
        pivot_root . .old-root
        umount -l /.old-root
        rmdir /.old-root
        exec chroot / /usr/bin/env -i "$@" bash -c "cd /root/portcall && ./run $command"
    ' fresh-root "$1" "$2" "${environment[@]}" </dev/null
}

# ./run $2 in a systemd-nspawn container of the fresh root $1: a plain run (no init system;
# nspawn's stub is process 1), standard input and output passed through, the host's network.
# The container starts with an empty /run, so /run/lock is made as systemd-tmpfiles would.
in_container() {
    systemd-nspawn --quiet --register=no --keep-unit --as-pid2 --pipe -D "$1" \
        /usr/bin/env -i "${environment[@]}" \
        bash -c "mkdir -p /run/lock && cd /root/portcall && ./run $2" </dev/null
}

# ./run $2 in the fresh root $1, the chosen way.
run_in_root() {
    if [ $way = container ]; then
        in_container "$@"
    else
        in_private_root "$@"
    fi
}

# The totals that ctest printed for each build of `./run test` in the log $1, with the number of
# tests skipped and the names of those that failed.
test_totals() {
    awk '/^== .* build in / {
             build = $0; sub(/^== /, "", build); sub(/ build in .*/, "", build)
             order[++builds] = build; skipped[build] = 0
         }
         / tests passed, .* tests failed out of / { totals[build] = $0 }
         /\(Skipped\)$/ { skipped[build]++ }
         /^The following tests FAILED:/ { failing = 1; next }
         failing && / - / { sub(/^[ \t]+/, ""); failed[build] = failed[build] "\n      " $0; next }
         { failing = 0 }
         END {
             for (i = 1; i <= builds; i++) {
                 b = order[i]
                 if (b in totals)
                     print "   " b " build: " totals[b] ", " skipped[b] " skipped" failed[b]
             }
         }' "$1"
}

status=0
summary=()
for command in "${commands[@]}"; do
    echo "== ./run $command (in the fresh root, $way)"
    start=$SECONDS
    log=$work/$command.log
    if run_in_root "$work/root" "$command" 2>&1 | tee "$log"; then
        result="passed in $((SECONDS - start)) s"
    else
        result="FAILED after $((SECONDS - start)) s"
        status=1
    fi
    echo "== ./run $command $result"
    summary+=("./run $command $result")
    while IFS= read -r line; do
        summary+=("$line")
    done < <(test_totals "$log")
done
echo "== summary ($way, Debian $(cat "$work/root/etc/debian_version"))"
printf '%s\n' "${summary[@]}"
exit $status
