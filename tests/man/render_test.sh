#!/bin/sh
# render_test.sh SOURCE_DIR: every manual page opens from the source tree with `man -l` and
# renders without a warning from man or groff.
set -eu
failed=0 passed=0
for page in "$1"/man/*.[1-8]; do
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || {
        warnings="man failed${warnings:+: $warnings}"
    }
    if [ -n "$warnings" ]; then
        echo "${page##*/}: $warnings"
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
