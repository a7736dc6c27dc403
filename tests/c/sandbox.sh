#!/bin/sh
# sandbox.sh TREE_TOOL MANIFEST PROGRAM: runs PROGRAM in a private mount namespace where /sys is
# the tree built from MANIFEST and /etc/hwalias.d holds sensor1.conf, so that the library's
# public calls never read the host's /sys or /etc. Exit 77 (skipped) without namespaces,
# except under CI, where that is a failure.
set -eu
tree_tool=$1 manifest=$2 program=$3
helpers=$(cd "$(dirname "$0")/../support" && pwd)/namespace.sh
. "$helpers"
need_mount_namespace

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$tree_tool" "$manifest" "$tmp/sys"
mkdir "$tmp/alias" "$tmp/home" "$tmp/upper" "$tmp/work"
printf 'serial=A979L8FK\ndevname=board\n' >"$tmp/alias/sensor1.conf"

HOME=$tmp/home unshare -m --propagation private sh -eu -c '
    helpers=$1 tmp=$2 program=$3
    . "$helpers"
    mount --bind "$tmp/sys" /sys
    bind_alias_dir "$tmp"
    "$program"
' sandbox "$helpers" "$tmp" "$program"
