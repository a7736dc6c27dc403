#!/bin/sh
# sandbox.sh TREE_TOOL MANIFEST PROGRAM: runs PROGRAM in a private mount namespace where /sys is
# the tree built from MANIFEST and /etc/hwalias.d holds sensor1.conf, so that the library's
# public calls never read the host's /sys or /etc. Exit 77 (skipped) without namespaces,
# except under CI, where that is a failure.
set -eu
tree_tool=$1 manifest=$2 program=$3

if ! unshare -m true 2>/dev/null; then
    echo "no private mount namespace here (needs root or user namespaces)" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$tree_tool" "$manifest" "$tmp/sys"
mkdir "$tmp/alias" "$tmp/home" "$tmp/upper" "$tmp/work"
printf 'serial=A979L8FK\ndevname=board\n' >"$tmp/alias/sensor1.conf"

HOME=$tmp/home unshare -m --propagation private sh -eu -c '
    tmp=$1 program=$2
    mount --bind "$tmp/sys" /sys
    if [ ! -d /etc/hwalias.d ]; then
        # A writable layer over /etc, private to this namespace, to hold the mount point.
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$tmp/upper,workdir=$tmp/work" /etc
        mkdir /etc/hwalias.d
    fi
    mount --bind "$tmp/alias" /etc/hwalias.d
    "$program"
' sandbox "$tmp" "$program"
