#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR CC MULTIARCH [PKG_CONFIG_LIBDIR]: builds the Debian
# package with CPack, checks it with lintian (errors and warnings fail), then installs it with
# dpkg and uses it as a user would: the programs from /usr/bin against simulated boards (a
# query; meterd in the foreground as under a service manager; colsift on meterd's data;
# `hwalias list`), the service template checked by systemd-analyze (also its exposure), the
# service's user, a C program built with pkg-config against the installed library; then purges
# it and checks that nothing is left behind. CC is the target's C compiler, MULTIARCH its
# library directory's name (x86_64-linux-gnu); PKG_CONFIG_LIBDIR, given for a cross-built
# package, makes pkg-config read the target's .pc files. A cross-built package installs through
# multiarch and its programs run under qemu-user (binfmt_misc).
#
# The host's /usr, /etc and /var stay untouched: all of it happens in a private mount namespace,
# in a chroot whose root is an overlay of / with a temporary upper layer; what that layer holds
# after the purge is what the package left. Needs root: exit 77 (skipped) otherwise, except
# under CI, where that is a failure.
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) cc=$3 multiarch=$4 pkg_config_libdir=${5:-}

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "the package test installs with dpkg in a private mount namespace: needs root" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$tmp/deb" >"$tmp/cpack.log" 2>&1) || {
    cat "$tmp/cpack.log"
    exit 1
}
deb=$(echo "$tmp"/deb/portcall_*.deb)
dpkg-deb --field "$deb" Package Version Depends Recommends
# meterd -m loads the MQTT client library; it logs without it, so the package recommends it.
dpkg-deb --field "$deb" Recommends | grep -q 'libmosquitto1' || { echo "no recommendation of libmosquitto1" >&2; exit 1; }

echo "== lintian"
# What it says is printed; an error or a warning fails the test.
lintian --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1

unshare -m --propagation private bash -euo pipefail -c '
    tmp=$1 build=$2 src=$3 deb=$4 cc=$5 multiarch=$6 pkg_config_libdir=$7
    # The upper layer on a tmpfs of its own, so that it never overlaps the lower layer, /.
    mkdir "$tmp/ns"
    mount -t tmpfs tmpfs "$tmp/ns"
    mkdir "$tmp/ns/upper" "$tmp/ns/work" "$tmp/ns/root"
    root=$tmp/ns/root
    mount -t overlay overlay -o "lowerdir=/,upperdir=$tmp/ns/upper,workdir=$tmp/ns/work" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs tmpfs "$root/run"
    mkdir "$root/run/lock"
    mount -t tmpfs tmpfs "$root/tmp"
    cp "$deb" "$root/tmp/portcall.deb"
    # The trees are bound in at fixed places: wherever the clone lives (under /tmp, on a mount
    # of its own), the overlay of / alone would not show it.
    mkdir "$root/tmp/src" "$root/tmp/build"
    mount --rbind -o ro "$src" "$root/tmp/src"
    mount --rbind -o ro "$build" "$root/tmp/build"

    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp CI="${CI:-}" \
        CC="$cc" MULTIARCH="$multiarch" ${pkg_config_libdir:+PKG_CONFIG_LIBDIR="$pkg_config_libdir"} \
        bash /tmp/src/tests/package/inside.sh /tmp/build /tmp/src

    # What the package left: files in the upper layer, other than the package database and the
    # caches and logs that dpkg and its triggers keep.
    echo "== left behind after the purge"
    cd "$tmp/ns/upper"
    left=0
    while IFS= read -r -d "" path; do
        case ${path#./} in
        var/lib/dpkg | var/lib/dpkg/* | var/log | var/log/* | var/cache/man | var/cache/man/* | \
            var/cache/ldconfig | var/cache/ldconfig/* | etc/ld.so.cache)
            continue ;;
        esac
        # Directories that were there before are copied up when something in them changes.
        [ -d "$path" ] && [ ! -L "$path" ] && [ -d "/${path#./}" ] && continue
        # The account files, rewritten when the package added the user of the service and the
        # purge removed it: the same as before (their backups, passwd- and the like, are left).
        case ${path#./} in
        etc/passwd | etc/group | etc/shadow | etc/gshadow)
            cmp -s "$path" "/${path#./}" && continue ;;
        etc/passwd- | etc/group- | etc/shadow- | etc/gshadow- | etc/.pwd.lock)
            continue ;;
        etc/subuid | etc/subgid) # made empty by the account tools where there were none
            [ -s "$path" ] || continue ;;
        esac
        if [ -c "$path" ] && [ "$(stat -c %t:%T "$path")" = 0:0 ]; then
            echo "removed: /${path#./}" # a whiteout: a file of the system was deleted
        else
            echo "left: /${path#./} ($(stat -c %F "$path"))"
        fi
        left=1
    done < <(find . -mindepth 1 -print0)
    [ "$left" -eq 0 ] && echo "nothing"
    exit "$left"
' package_test "$tmp" "$build" "$src" "$deb" "$cc" "$multiarch" "$pkg_config_libdir"
echo "package test passed"
