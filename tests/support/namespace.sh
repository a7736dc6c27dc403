# Shell helpers for the test scripts that run programs in a private mount namespace; sourced by
# sh and bash scripts alike, so plain POSIX sh.

# Ends the script with 77 (skipped) when no private mount namespace can be made here, or with 1
# under CI, which must run every test.
need_mount_namespace() {
    if ! unshare -m true 2>/dev/null; then
        echo "no private mount namespace here (needs root or user namespaces)" >&2
        [ "${CI:-}" = true ] && exit 1
        exit 77
    fi
}

# Inside the namespace: binds the folder $1/alias over /etc/hwalias.d. Where /etc has no such
# folder, a writable layer over /etc, private to this namespace, holds the mount point; its
# changes go to the empty folders $1/upper and $1/work.
bind_alias_dir() {
    if [ ! -d /etc/hwalias.d ]; then
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
        mkdir /etc/hwalias.d
    fi
    mount --bind "$1/alias" /etc/hwalias.d
}
