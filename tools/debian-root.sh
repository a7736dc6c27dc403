#!/usr/bin/env bash
# debian-root.sh [--include=PACKAGE,...] [--cache=DIR] ROOT: makes a minimal Debian root in the
# directory ROOT (new or empty) with mmdebstrap (variant minbase: bash and apt-get, no compiler)
# of this machine's release and architecture, from this machine's apt sources, with the keyrings
# those name (so that apt-get works in the root) and ca-certificates when a source is https.
# --include adds packages. The one way the project makes a root: tools/fresh-root.sh and the boot
# test (tests/boot) both use it.
#
# With --cache, the root is kept in DIR as a tarball named after a key made of everything that
# decides what goes into it (the release, the architecture, the packages, the apt sources and
# proxy options as they are, this script's way of making roots), and a later run with the same
# key unpacks that tarball instead of fetching the packages again, for up to a week: after that,
# and whenever the sources or the package list change, the root is made afresh (and the older
# tarballs of DIR are removed), so that it keeps up with the archive's updates. Runs that share
# DIR at once wait for each other instead of making the same root twice.
# Needs root and mmdebstrap.
set -euo pipefail

# Changes with what this script puts into a root, so that a cached root of an older way is not used.
root_format=1

include='' cache=''
while [ $# -gt 1 ]; do
    case $1 in
    --include=*) include=${1#--include=} ;;
    --cache=*) cache=${1#--cache=} ;;
    *) break ;;
    esac
    shift
done
if [ $# -ne 1 ] || [[ $1 == -* ]]; then
    echo "usage: tools/debian-root.sh [--include=PACKAGE,...] [--cache=DIR] ROOT" >&2
    exit 2
fi
root=$1
if [ -e "$root" ] && [ -n "$(ls -A "$root")" ]; then
    echo "debian-root.sh: $root is not empty" >&2
    exit 1
fi

# Where packages come from is this machine's business, not the project's: the root takes the
# machine's apt sources (each file is pasted into the root as it is) and its proxy settings.
sources=() list='' parts=''
eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
for f in "$list" "${parts%/}"/*.list "${parts%/}"/*.sources; do
    # Files holding nothing but comments are left out: mmdebstrap cannot tell their format.
    if [ -f "$f" ] && grep -q '^[[:space:]]*[^#[:space:]]' "$f"; then
        sources+=("$f")
    fi
done
if [ ${#sources[@]} -eq 0 ]; then
    echo "debian-root.sh: this machine has no apt sources (apt-config: $list, $parts)" >&2
    exit 1
fi
options=()
while IFS= read -r line; do
    options+=("--aptopt=$line") # also written into the root's apt configuration
done < <(apt-config dump | grep -E '^Acquire::[^:]+::Proxy' || true)
# apt verifies archives reached over TLS with the certificates of ca-certificates.
if grep -qi 'https:' "${sources[@]}"; then
    include=${include:+$include,}ca-certificates
fi
[ -z "$include" ] || options+=("--include=$include")
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
arch=$(dpkg --print-architecture)

# Makes the root's tarball $1.
make_tarball() {
    mmdebstrap --quiet --variant=minbase "${options[@]}" "$release" "$1" "${sources[@]}" \
        </dev/null
}

mkdir -p "$root"
# (mmdebstrap writes a tarball when the name it is given ends with .tar.)
making=
trap 'rm -rf "$making"' EXIT
if [ -z "$cache" ]; then
    making=$(mktemp -d "${root%/}.making.XXXXXX")
    tarball=$making/root.tar
    make_tarball "$tarball"
else
    mkdir -p "$cache"
    key=$({
        echo "format $root_format release $release arch $arch variant minbase"
        printf '%s\n' "${options[@]}"
        for f in "${sources[@]}"; do
            echo "source $f"
            cat "$f"
        done
    } | sha256sum | cut -c1-16)
    tarball=$cache/root-$key.tar
    exec 9>"$cache/root.lock"
    flock 9
    if [ -f "$tarball" ] && [ -n "$(find "$tarball" -mtime -7)" ]; then
        echo "debian-root.sh: the cached root $tarball (made $(date -r "$tarball" '+%F %T'))"
    else
        making=$(mktemp -d "$cache/making.XXXXXX")
        make_tarball "$making/root.tar"
        mv "$making/root.tar" "$tarball"
        find "$cache" -maxdepth 1 -name 'root-*.tar' ! -path "$tarball" -delete
        echo "debian-root.sh: made and cached $tarball"
    fi
fi
tar -C "$root" -xf "$tarball"
if [ -n "$cache" ]; then
    flock -u 9
fi

# The keyrings that the sources name (signed-by) and the root lacks.
{ grep -hoiE 'signed-by(=|:[[:space:]]*)/[^]"[:space:]]+' "${sources[@]}" || true; } |
    sed 's|^[^/]*||' | sort -u | while IFS= read -r k; do
    if [ -f "$k" ] && [ ! -e "$root$k" ]; then
        mkdir -p "$(dirname "$root$k")"
        cp "$k" "$root$k"
    fi
done
echo "debian-root.sh: Debian $(cat "$root/etc/debian_version") ($release, $arch) in $root"
