#!/bin/sh
# What a fresh machine meets before the first test, each step in a scratch
# build of its own:
#
#   setup_test.sh left-out SOURCE SCRATCH
#       a test library missing: one line says what is left out, and the
#       programs still build; once it is there, the same build takes the
#       tests in; with GARV_ALL_TESTS the configure stops; a suite left
#       out (no python3 for the console suite) is reported as skipped
#   setup_test.sh reconfigure SOURCE SCRATCH
#       after a failed configure, `make configure` configures again
#   setup_test.sh need-packages SOURCE SCRATCH
#       before installing, tools/need-packages says how many packages, how
#       much to download and how much disk, in apt-get's figures (apt-get,
#       dpkg-query and id stand-ins of the test's own: nothing is installed)
#   setup_test.sh run-tests SOURCE SCRATCH
#       after the tests, tools/run-tests lists each test skipped with its
#       reason, one line each, and the counts (a ctest project of its own)
#   setup_test.sh quiet-demo SOURCE SCRATCH
#       `make demo` in a fresh build with libvterm and python3 hidden says
#       one line for each thing left out and then only its own lines: no
#       CMake or build chatter (standard input at its end, so it stops at
#       its question and no lock starts)
#   setup_test.sh install SOURCE SCRATCH
#       `make install` builds and installs the programs, pages and docs,
#       nothing else;
#       `make uninstall` takes back what it put for that PREFIX and DESTDIR
set -u
[ $# -eq 3 ] || { echo "usage: $0 STEP SOURCE SCRATCH" >&2; exit 2; }
step=$1 source_dir=$2 scratch=$3
# The make that runs ctest must not hand its job server to the make here.
unset MAKEFLAGS MFLAGS MAKELEVEL
rm -rf "$scratch"
mkdir -p "$scratch" || exit 1
errors=0

fail() {
    echo "FAILED: $*"
    errors=1
}

generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"

# configure NAME [ENV=VALUE...] -- CMAKE_ARGS...: output in $scratch/NAME.log
configure() {
    name=$1
    shift
    environment=
    while [ "$1" != -- ]; do
        environment="$environment $1"
        shift
    done
    shift
    # shellcheck disable=SC2086
    env $environment cmake -S "$source_dir" -B "$scratch/$name" $generator "$@" >"$scratch/$name.log" 2>&1
}

has_target() {
    cmake --build "$1" --target help >"$1/targets" 2>&1
    grep -Eq "^(\.\.\. )?$2(:|\$)" "$1/targets"
}

# left_out NAME LIBRARY TARGET_KEPT TARGET_GONE [ENV=VALUE...] -- CMAKE_ARGS...
left_out() {
    name=$1 library=$2 kept=$3 gone=$4
    shift 4
    if ! configure "$name" "$@"; then
        cat "$scratch/$name.log"
        fail "$name: the configure failed"
        return
    fi
    notes=$(grep -ci 'not found' "$scratch/$name.log")
    if [ "$notes" -ne 1 ] || ! grep -i 'not found' "$scratch/$name.log" | grep -q "$library.*left out"; then
        cat "$scratch/$name.log"
        fail "$name: not exactly one line naming $library and what is left out"
    fi
    has_target "$scratch/$name" "$kept" || fail "$name: $kept is not there"
    ! has_target "$scratch/$name" "$gone" || fail "$name: $gone is there without $library"
    cmake --build "$scratch/$name" -j 4 --target garvisto garvpass >"$scratch/$name.build.log" 2>&1 ||
        { tail -n 30 "$scratch/$name.build.log"; fail "$name: the programs do not build"; }
}

left_out_step() {
    # An empty pkg-config search path hides libvterm, and only it.
    empty=$scratch/no-pkg-config
    mkdir -p "$empty"
    left_out no-vterm libvterm lock_tests e2e_tests PKG_CONFIG_LIBDIR="$empty" -- -DBUILD_TESTING=ON
    # Once libvterm is there, the same build takes every test in: nothing of
    # the failed lookup is kept.
    cmake "$scratch/no-vterm" -DGARV_ALL_TESTS=ON >"$scratch/no-vterm.again.log" 2>&1 ||
        { cat "$scratch/no-vterm.again.log"; fail "no-vterm: the second configure, with libvterm, failed"; }
    has_target "$scratch/no-vterm" e2e_tests || fail "no-vterm: e2e_tests is still left out with libvterm there"
    left_out no-gtest GoogleTest garvisto lock_tests -- -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    # A suite left out shows as skipped, saying why, and not only in the
    # configure's output.
    if configure no-python -- -DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON; then
        ctest --test-dir "$scratch/no-python" -V -R '^console\.suite$' >"$scratch/no-python.ctest.log" 2>&1
        grep -q 'console\.suite .*Skipped' "$scratch/no-python.ctest.log" &&
            grep -q 'SKIPPED: the console suite needs python3' "$scratch/no-python.ctest.log" ||
            { cat "$scratch/no-python.ctest.log"; fail "no-python: the console suite is not reported as skipped"; }
    else
        cat "$scratch/no-python.log"
        fail "no-python: the configure failed"
    fi
    if configure all-tests PKG_CONFIG_LIBDIR="$empty" -- -DGARV_ALL_TESTS=ON; then
        fail "all-tests: the configure went on without libvterm"
    elif ! grep -q 'libvterm-dev' "$scratch/all-tests.log"; then
        cat "$scratch/all-tests.log"
        fail "all-tests: the configure stopped without naming libvterm-dev"
    fi
}

reconfigure_step() {
    build=$scratch/build
    if make -s -C "$source_dir" configure BUILD="$build" \
        CMAKE_FLAGS="-DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER=$scratch/no-such-compiler" >"$scratch/bad.log" 2>&1; then
        fail "a configure with a compiler that is not there succeeded"
    fi
    make -s -C "$source_dir" configure BUILD="$build" CMAKE_FLAGS=-DBUILD_TESTING=OFF >"$scratch/good.log" 2>&1 ||
        { cat "$scratch/good.log"; fail "the second configure failed"; }
    [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] ||
        fail "the second make configure took the failed one for a configured build"
}

install_step() {
    build=$scratch/build stage=$scratch/stage
    make -s -C "$source_dir" install BUILD="$build" INSTALL_BUILD="$build" JOBS=4 PREFIX=/usr \
        DESTDIR="$stage" >"$scratch/install.log" 2>&1 ||
        { tail -n 30 "$scratch/install.log"; fail "make install failed"; }
    for program in garvisto garvpass garvhold garvlogin; do
        for file in usr/bin/$program usr/share/man/man1/$program.1; do
            [ -f "$stage/$file" ] || fail "make install did not install /$file"
        done
    done
    grep -q '^login shell with: usermod -s /usr/bin/garvlogin USER$' "$scratch/install.log" ||
        { cat "$scratch/install.log"; fail "make install does not say how root makes garvlogin a login shell"; }
    ! grep -q 'add-shell' "$scratch/install.log" ||
        { cat "$scratch/install.log"; fail "make install says to list garvlogin in /etc/shells"; }
    tests=$(find "$build" -type f -name '*_tests' -perm -u+x)
    [ -z "$tests" ] || fail "make install built test programs: $tests"
    # Nothing but what is installed is built: not the tests' virtual console.
    extra=$(find "$build" -type f -name 'libgarv_console_virtual.a')
    [ -z "$extra" ] || fail "make install built what it does not install: $extra"
    for file in README.md docs/images/lock-xterm.png; do
        cmp -s "$stage/usr/share/doc/garvisto/$file" "$source_dir/$file" ||
            fail "make install did not put $file into /usr/share/doc/garvisto"
    done

    # make uninstall takes back exactly what install put for the same PREFIX
    # and DESTDIR: not a file of another prefix, nor one of someone else's.
    (cd "$stage" && find . ! -type d | sort) >"$scratch/installed"
    mkdir -p "$stage/usr/bin" && : >"$stage/usr/bin/someone-elses"
    make -s -C "$source_dir" install BUILD="$build" INSTALL_BUILD="$build" JOBS=4 PREFIX=/opt/garv \
        DESTDIR="$stage" >"$scratch/install-opt.log" 2>&1 ||
        { tail -n 30 "$scratch/install-opt.log"; fail "make install PREFIX=/opt/garv failed"; }
    (cd "$stage" && find ./opt ! -type d | sort) >"$scratch/installed-opt"
    make -s -C "$source_dir" uninstall BUILD="$build" INSTALL_BUILD="$build" JOBS=4 PREFIX=/usr \
        DESTDIR="$stage" >"$scratch/uninstall.log" 2>&1 ||
        { tail -n 30 "$scratch/uninstall.log"; fail "make uninstall failed"; }
    left=$(cd "$stage" && find ./usr ! -type d | sort)
    [ "$left" = ./usr/bin/someone-elses ] || fail "make uninstall left or took these under /usr: $left"
    [ "$(cd "$stage" && find ./opt ! -type d | sort)" = "$(cat "$scratch/installed-opt")" ] ||
        fail "make uninstall PREFIX=/usr touched what PREFIX=/opt/garv installed"
    while IFS= read -r file; do
        grep -Fqx "removed $stage${file#.}" "$scratch/uninstall.log" || fail "make uninstall did not say it removed ${file#.}"
    done <"$scratch/installed"
    grep -q 'remove-shell /usr/bin/garvlogin$' "$scratch/uninstall.log" ||
        fail "make uninstall does not say how to take garvlogin out of /etc/shells"
    make -s -C "$source_dir" uninstall BUILD="$build" INSTALL_BUILD="$build" JOBS=4 PREFIX=/opt/garv \
        DESTDIR="$stage" >"$scratch/uninstall-opt.log" 2>&1 ||
        { tail -n 30 "$scratch/uninstall-opt.log"; fail "make uninstall PREFIX=/opt/garv failed"; }
    [ -z "$(cd "$stage" && find ./opt ! -type d)" ] || fail "make uninstall PREFIX=/opt/garv left files"
}

need_packages_step() {
    bin=$scratch/bin
    mkdir -p "$bin"
    # Nothing is installed, this is root, and apt-get answers as it does
    # on a fresh machine, asked with --assume-no; it installs nothing.
    printf '#!/bin/sh\nexit 1\n' >"$bin/dpkg-query"
    printf '#!/bin/sh\necho 0\n' >"$bin/id"
    cat >"$bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$APT_LOG"
case " $* " in
    *" --assume-no "*)
        echo "0 upgraded, 325 newly installed, 0 to remove and 0 not upgraded."
        echo "Need to get 0 B/179 MB of archives."
        echo "After this operation, 808 MB of additional disk space will be used."
        echo "Abort."
        exit 1 ;;
esac
exit 0
STUB
    chmod +x "$bin/dpkg-query" "$bin/id" "$bin/apt-get"
    APT_LOG=$scratch/apt.log PATH=$bin:$PATH sh "$source_dir/tools/need-packages" test >"$scratch/need.log" 2>&1 ||
        { cat "$scratch/need.log"; fail "need-packages failed"; }
    grep -qx 'Installing 325 Debian packages, these and what they need: 0 B to download, 808 MB on disk.' "$scratch/need.log" ||
        { cat "$scratch/need.log"; fail "need-packages did not say how many packages and how much, before installing"; }
    said=$(grep -n '^Installing 325' "$scratch/need.log" | cut -d: -f1)
    [ "$(grep -c -- '-y --no-install-recommends' "$scratch/apt.log")" -eq 1 ] ||
        { cat "$scratch/apt.log"; fail "need-packages did not install once"; }
    [ "$(tail -n 1 "$scratch/apt.log" | cut -d' ' -f2)" = install ] && [ -n "$said" ] ||
        fail "need-packages installed before it said what"
}

run_tests_step() {
    project=$scratch/project
    mkdir -p "$project"
    # A test that passes, one that exits 77 saying why, one that skips as
    # GoogleTest does, and one that is left out of the build.
    cat >"$project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
add_test(NAME runs COMMAND sh -c "exit 0")
add_test(NAME exits77 COMMAND sh -c "echo 'SKIPPED: no frobnicator here (package frob)'; exit 77")
set_tests_properties(exits77 PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME like.gtest COMMAND sh -c "printf 'x.cpp:9: Skipped\\nneeds root: the limit holds for a uid\\n[  SKIPPED ] like.gtest\\n'")
set_tests_properties(like.gtest PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
PROJECT
    cmake -S "$project" -B "$scratch/project-build" >"$scratch/project-build.log" 2>&1 ||
        { cat "$scratch/project-build.log"; fail "the project does not configure"; return; }
    sh "$source_dir/tools/run-tests" "$scratch/project-build" 2 >"$scratch/run.log" 2>&1 ||
        { cat "$scratch/run.log"; fail "run-tests failed"; }
    for line in '  skipped exits77: no frobnicator here (package frob)' \
                '  skipped like.gtest: needs root: the limit holds for a uid' \
                'tests: 1 passed, 0 failed, 2 skipped'; do
        grep -qxF "$line" "$scratch/run.log" || { cat "$scratch/run.log"; fail "run-tests did not say: $line"; }
    done
}

quiet_demo_step() {
    empty=$scratch/no-pkg-config
    mkdir -p "$empty" "$scratch/tmp"
    PKG_CONFIG_LIBDIR=$empty TMPDIR=$scratch/tmp make -C "$source_dir" --no-print-directory demo \
        BUILD="$scratch/build" JOBS=4 CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON \
        </dev/null >"$scratch/demo.log" 2>&1
    before=$(sed '/^A password file for the password "demo" is in /,$d' "$scratch/demo.log")
    grep -q '^A password file for the password "demo" is in ' "$scratch/demo.log" ||
        { cat "$scratch/demo.log"; fail "make demo did not come to its own lines"; return; }
    expected='libvterm (libvterm-dev, pkg-config) not found: the tests that read a screen through it, and the benchmark, are left out
The DOS suite needs python3 and binutils; it is left out
The console suite needs python3; it is left out
The pictures'"'"' test needs python3; it is left out'
    [ "$before" = "$expected" ] ||
        { cat "$scratch/demo.log"; fail "make demo said more, or less, than what is left out before its own lines"; }
    [ -z "$(ls -A "$scratch/tmp")" ] || fail "make demo left its password directory behind"
}

case "$step" in
    left-out) left_out_step ;;
    quiet-demo) quiet_demo_step ;;
    need-packages) need_packages_step ;;
    run-tests) run_tests_step ;;
    reconfigure) reconfigure_step ;;
    install) install_step ;;
    *) echo "no step $step"; exit 2 ;;
esac
[ $errors -eq 0 ] || exit 1
echo "$step: as it should be"
