#!/usr/bin/env bash
# hardening_check.sh [--sizes-unknown NAME]... LIBC ELF...: checks that each program or shared
# library was built with Debian's hardening flags, from what the linker and the compiler leave in
# the file (readelf reads any architecture's files):
#   PIE       a program is position-independent (ELF type DYN, flag PIE)
#   RELRO     a GNU_RELRO segment: the relocated data is made read-only after start-up
#   BIND_NOW  -z now: every symbol is bound at start-up, so all of that data can be read-only
#   stack     -fstack-protector-strong: calls __stack_chk_fail
#   fortify   _FORTIFY_SOURCE: calls a checked variant (__memcpy_chk and the like) of a
#             function of LIBC, the target's C library (its checked functions name the ones that
#             have a variant). A file that calls none of those functions has nothing to check
#             (hardening-check's "unknown"); one that calls only their plain forms fails, unless
#             its name is given with --sizes-unknown: a file all of whose such calls write to
#             buffers whose size the compiler cannot know (the caller's), where the result is
#             only reported.
# Prints one line per file; exits 1 when a check fails.
set -euo pipefail
sizes_unknown=()
while [ "${1:-}" = --sizes-unknown ]; do
    sizes_unknown+=("$2")
    shift 2
done
libc=$1
shift

# The functions that have a checked variant in the C library.
checked=$(readelf -W --dyn-syms "$libc" | awk '{ sub(/@.*/, "", $8); print $8 }' |
    sed -n 's/^__\(.*\)_chk$/\1/p' | sort -u)
[ -n "$checked" ] || { echo "no checked functions in $libc" >&2; exit 1; }

status=0
for file in "$@"; do
    name=${file##*/}
    header=$(readelf -W -h "$file")
    dynamic=$(readelf -W -d "$file")
    segments=$(readelf -W -l "$file")
    imports=$(readelf -W --dyn-syms "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' |
        sort -u)
    failed=()
    # A shared library (it has a soname) is position-independent by its kind.
    if ! grep -q '(SONAME)' <<<"$dynamic" &&
        ! { grep -q 'Type: *DYN' <<<"$header" && grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic"; }; then
        failed+=(PIE)
    fi
    grep -q GNU_RELRO <<<"$segments" || failed+=(RELRO)
    grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || failed+=(BIND_NOW)
    grep -qx __stack_chk_fail <<<"$imports" || failed+=(stack)
    fortified=$(grep -c '^__.*_chk$' <<<"$imports" || true)
    plain=$(grep -xF -f <(echo "$checked") <<<"$imports" | paste -sd ' ' || true)
    if [ "$fortified" -gt 0 ]; then
        fortify="fortify ($fortified checked functions)"
    elif [ -z "$plain" ]; then
        fortify="fortify (nothing to check)"
    else
        fortify="fortify (no checked functions; plain: $plain)"
        known=1
        for pattern in "${sizes_unknown[@]}"; do
            # shellcheck disable=SC2053 # the name is a pattern
            [[ $name == $pattern ]] && known=0
        done
        [ "$known" -eq 0 ] || failed+=(fortify)
    fi
    if [ ${#failed[@]} -eq 0 ]; then
        echo "$name: PIE RELRO BIND_NOW stack $fortify"
    else
        echo "$name: FAILED ${failed[*]}; $fortify"
        status=1
    fi
done
exit $status
