#!/usr/bin/env bash
# fresh-root.sh [COMMAND...]: proves that the README's two commands set everything up on a plain
# Debian 12. Builds a minimal root (mmdebstrap, variant minbase: bash and apt-get, no make,
# compiler or CMake), copies a clean clone of this repository's HEAD into it and runs
# `./run COMMAND` for each command given (default: demo, then test) in it, as root, with the
# fresh root as the root of a private mount namespace holding /proc, /dev and /sys. Prints each
# command's time and result. Needs root and the network to Debian's archive; takes a while
# (packages, two builds).
# The root is removed at the end unless KEEP_ROOT=1.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
commands=("$@")
[ ${#commands[@]} -gt 0 ] || commands=(demo test)

if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-root.sh: needs root (mmdebstrap, chroot and mounts)" >&2
    exit 1
fi
if ! command -v mmdebstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap \
        >/dev/null </dev/null
fi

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
echo "== mmdebstrap --variant=minbase bookworm"
mmdebstrap --quiet --variant=minbase bookworm "$work/root.tar" http://deb.debian.org/debian \
    </dev/null
mkdir "$work/root"
tar -C "$work/root" -xf "$work/root.tar"
rm "$work/root.tar"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
git clone --quiet "$src" "$work/root/root/portcall"
echo "   minimal root ready in $((SECONDS - start)) s"

status=0
for command in "${commands[@]}"; do
    echo "== ./run $command (in the fresh root)"
    start=$SECONDS
    if unshare -m --propagation private bash -euc '
        root=$1 command=$2
        # The fresh root becomes the root of this mount namespace (pivot_root, not a mere
        # chroot), as on a real system: the tests make mount namespaces of their own and look
        # at other processes through /proc.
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
        exec chroot / /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
            TERM=dumb CI="${CI:-}" bash -c "cd /root/portcall && ./run $command" </dev/null
    ' fresh-root "$work/root" "$command"; then
        echo "== ./run $command passed in $((SECONDS - start)) s"
    else
        echo "== ./run $command FAILED after $((SECONDS - start)) s"
        status=1
    fi
done
exit $status
