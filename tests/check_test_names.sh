#!/bin/sh
# Every test of the build, as ctest lists it, must go by a readable name
# that stays the same from build to build: a parameterised case by the name
# its table gives it, never followed by "# GetParam() = " and the
# parameter's bytes (pointers among them), nor by a bare index.
#   check_test_names.sh CTEST BUILD_DIR
[ $# -eq 2 ] || { echo "usage: $0 CTEST BUILD_DIR" >&2; exit 2; }
listing=$("$1" --test-dir "$2" -N) || { printf '%s\n' "$listing"; echo "FAILED: ctest -N"; exit 1; }
names=$(printf '%s\n' "$listing" | sed -n 's/^ *Test  *#[0-9]*: //p')
[ -n "$names" ] || { printf '%s\n' "$listing"; echo "FAILED: no test listed"; exit 1; }
bad=$(printf '%s\n' "$names" | grep -E '#|GetParam|/[0-9]+$')
if [ -n "$bad" ]; then
    echo "FAILED: these tests have no readable name (give the case a name, and"
    echo "NO_PRETTY_VALUES to gtest_discover_tests):"
    printf '%s\n' "$bad" | cut -c1-160
    exit 1
fi
echo "$(printf '%s\n' "$names" | wc -l) test names, each readable"
