#!/bin/sh
# Runs the in-process test programs of a build under valgrind's memcheck:
# any invalid read or write, use of an uninitialised value, bad free, or a
# block definitely lost fails it. Programs whose tests drive the real
# binaries (the terminal console's, the hardening ones on a terminal, the
# end-to-end and package tests) are left out: what runs there is another
# process, started by exec, that valgrind does not follow.
#   memcheck.sh BUILD_DIR
# Exit status 77 (a skip for ctest) when valgrind is not installed.
set -u
build=${1:?usage: memcheck.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind not found: memcheck skipped (install valgrind)"
    exit 77
fi

programs="tests/foundation_tests tests/lock/lock_tests tests/passgen/passgen_tests
tests/passgen/passgen_round_trip_tests tests/hardening/hardening_tests"

failed=0
for program in $programs; do
    if [ ! -x "$build/$program" ]; then
        echo "$build/$program is not built"
        failed=1
        continue
    fi
    echo "memcheck: $program"
    if ! valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=definite --track-origins=yes --suppressions="$here/memcheck.supp" \
        "$build/$program" --gtest_brief=1; then
        echo "memcheck FAILED: $program"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "memcheck: no errors, nothing definitely lost"
exit $failed
