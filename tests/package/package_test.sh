#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR CC MULTIARCH MQTT_PACKAGE [PKG_CONFIG_LIBDIR]: builds the
# Debian packages with CPack (portcall, libhwalias1, libhwalias-dev), checks their relations,
# checks them with lintian (errors and warnings fail; there are no overrides) and checks that
# the packaged programs and library were built hardened; then installs them with dpkg and uses
# them as a user would: the programs from /usr/bin against simulated boards (a query; meterd in
# the foreground as under a service manager; colsift on meterd's data; `hwalias list`), the
# service template checked by systemd-analyze (also its exposure), the service's user, a C
# program built with pkg-config against the installed library; then removes portcall (an
# enabled meterd@ instance is disabled, without a running service manager), purges all three
# and checks that nothing is left behind but the service's user, which a purge keeps.
# CC is the target's C compiler, MULTIARCH its library directory's name (x86_64-linux-gnu),
# MQTT_PACKAGE the package portcall recommends for meterd -m; PKG_CONFIG_LIBDIR, given for a
# cross-built package, makes pkg-config read the target's .pc files. Cross-built packages install
# through multiarch and their programs run under qemu-user (binfmt_misc). What meterd@ does
# under a running service manager (removal, purge, upgrade) is the boot test's.
#
# The host's /usr, /etc and /var stay untouched: all of it happens in a private mount namespace,
# in a chroot whose root is an overlay of / with a temporary upper layer; what that layer holds
# after the purge is what the packages left. Needs root: exit 77 (skipped) otherwise, except
# under CI, where that is a failure.
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) cc=$3 multiarch=$4 mqtt_package=$5
pkg_config_libdir=${6:-}

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "the package test installs with dpkg in a private mount namespace: needs root" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

echo "== cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$tmp/deb" >"$tmp/cpack.log" 2>&1) || {
    cat "$tmp/cpack.log"
    exit 1
}
debs=()
for name in portcall libhwalias1 libhwalias-dev; do
    deb=$(echo "$tmp"/deb/"${name}"_*.deb)
    [ -f "$deb" ] || fail "no package $name"
    debs+=("$deb")
    dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
done
version=$(dpkg-deb --field "${debs[0]}" Version)
field() { dpkg-deb --field "$1" "$2"; }
# meterd -m loads the MQTT client library, only for the runs that publish.
[[ $(field "${debs[0]}" Recommends) == *"$mqtt_package"* ]] || fail "portcall does not recommend $mqtt_package"
[[ $(field "${debs[0]}" Depends) != *"$mqtt_package"* ]] || fail "portcall depends on $mqtt_package"
# portcall's programs link the library statically.
[[ $(field "${debs[0]}" Depends) != *libhwalias* ]] || fail "portcall depends on the library"
[[ $(field "${debs[2]}" Depends) == *"libhwalias1 (= $version)"* ]] ||
    fail "libhwalias-dev does not depend on libhwalias1 (= $version)"
# Programs linked with the library get their dependency from its shlibs.
dpkg-deb --ctrl-tarfile "${debs[1]}" | tar -xO ./shlibs >"$tmp/shlibs"
grep -qx "libhwalias 1 libhwalias1 (>= $version)" "$tmp/shlibs" || fail "shlibs: $(cat "$tmp/shlibs")"
dpkg-deb --ctrl-tarfile "${debs[1]}" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' ||
    fail "libhwalias1 does not activate the ldconfig trigger"

echo "== lintian"
# What it says is printed; an error or a warning fails the test. None of the packages brings
# overrides of its own.
for deb in "${debs[@]}"; do
    ! dpkg-deb --contents "$deb" | grep -q 'usr/share/lintian/overrides' || fail "overrides in $deb"
done
lintian --fail-on error,warning "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error,warning "${debs[@]}" >/dev/null 2>&1 || fail "lintian"

echo "== hardening of the packaged programs and library"
mkdir "$tmp/files"
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$tmp/files"
done
# The library's calls of memcpy, memmove, read and strncpy all write to its caller's buffers or
# to a string's, whose size the compiler cannot know: there is nothing for _FORTIFY_SOURCE to
# check in it (lintian says so at info level), while its stack protector shows that it was built
# with the same flags as the programs.
bash "$src/tests/package/hardening_check.sh" --sizes-unknown 'libhwalias.so.*' \
    "/usr/lib/$multiarch/libc.so.6" "$tmp"/files/usr/bin/{portcall,colsift,hwalias} \
    "$tmp/files/usr/lib/$multiarch"/libhwalias.so.1.* || fail "hardening"

unshare -m --propagation private bash -euo pipefail -c '
    tmp=$1 build=$2 src=$3 cc=$4 multiarch=$5 pkg_config_libdir=$6
    shift 6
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
    mkdir "$root/tmp/debs"
    for deb in "$@"; do
        cp "$deb" "$root/tmp/debs/${deb##*/}"
    done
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
        # The account files: the same as before but for the user and group meterd, which the
        # purge keeps, and its membership of dialout (their backups, passwd- and the like, are
        # left).
        case ${path#./} in
        etc/passwd | etc/group | etc/shadow | etc/gshadow)
            diff <(sed "s/,meterd\$//; s/:meterd\$/:/" "$path" | grep -v "^meterd:") \
                "/${path#./}" >/dev/null && continue ;;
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
' package_test "$tmp" "$build" "$src" "$cc" "$multiarch" "$pkg_config_libdir" "${debs[@]}"
echo "package test passed"
