#!/bin/sh
# Each manual page given must format without a single warning.
# Gives 77 (a skip) when groff is not there to ask.
if ! command -v groff >/dev/null 2>&1; then
    echo "SKIPPED: groff is not installed, the manual pages cannot be checked"
    exit 77
fi
status=0
for page in "$@"; do
    if ! out=$(groff -man -ww -z "$page" 2>&1) || [ -n "$out" ]; then
        echo "FAILED: $page is not clean under groff -man -ww -z:"
        printf '%s\n' "$out"
        status=1
    fi
done
exit $status
