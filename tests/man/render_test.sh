#!/bin/sh
# render_test.sh BUILD_DIR VERSION DATE: every manual page that the build filled in opens with
# `man -l` and renders without a warning from man or groff, names VERSION and DATE on its .TH
# line and has no placeholder left.
set -eu
failed=0 passed=0
for page in "$1"/man/*.[1-8]; do
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || {
        warnings="man failed${warnings:+: $warnings}"
    }
    head -n 1 "$page" | grep -q "\"portcall $2\"" || warnings="${warnings:+$warnings; }no version $2 on .TH"
    head -n 1 "$page" | grep -q " \"$3\" " || warnings="${warnings:+$warnings; }not dated $3 on .TH"
    ! grep -q '@[A-Z_]*@' "$page" || warnings="${warnings:+$warnings; }placeholder left"
    if [ -n "$warnings" ]; then
        echo "${page##*/}: $warnings"
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
done
echo "$passed passed, $failed failed"
[ "$passed" -gt 0 ] && [ "$failed" -eq 0 ]
