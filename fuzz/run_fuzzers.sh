#!/bin/sh
# Builds the fuzzers with clang in a build directory of their own and runs
# them for a bounded time.
#   run_fuzzers.sh build DIR            configure (once) and build them
#   run_fuzzers.sh run DIR NAME SECONDS run one, e.g. NAME key_decoder
#   run_fuzzers.sh all DIR SECONDS      build, then run each in turn
# Exit status 77 (a skip for ctest) when clang cannot build a fuzzer here.
# Each fuzzer keeps its corpus in DIR/corpus/NAME, so later runs go on from
# what earlier ones found; a failing input is written to DIR/artifacts/. Its
# seeds are in fuzz/seeds/NAME; the terminfo reader's are this machine's own
# compiled entries, copied at each run, and the entries of tests/terminfo.
set -u
source_dir=$(cd "$(dirname "$0")/.." && pwd)
fuzzers="key_decoder screen_model load_password terminfo"

can_fuzz() {
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "clang++ not found: the fuzzers are skipped (install clang and libclang-rt-14-dev)"
        return 1
    fi
    probe=$(mktemp -d) || return 1
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
        >"$probe/probe.cpp"
    if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
        rm -rf "$probe"
        echo "clang++ cannot link libFuzzer here: the fuzzers are skipped (install libclang-rt-14-dev)"
        return 1
    fi
    rm -rf "$probe"
}

build() {
    dir=$1
    can_fuzz || exit 77
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        generator=
        command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
        # shellcheck disable=SC2086
        cmake -S "$source_dir" -B "$dir" $generator -DGARV_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
            -DBUILD_TESTING=OFF >"$dir.configure.log" 2>&1 || {
            cat "$dir.configure.log"
            exit 1
        }
    fi
    targets=
    for name in $fuzzers; do targets="$targets fuzz_$name"; done
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target $targets || exit 1
}

run() {
    dir=$1 name=$2 seconds=$3
    binary="$dir/fuzz/fuzz_$name"
    if [ ! -x "$binary" ]; then
        can_fuzz || exit 77
        echo "$binary is not built: run '$0 build $dir' first"
        exit 1
    fi
    mkdir -p "$dir/corpus/$name" "$dir/artifacts" "$dir/tmp"
    seeds="$source_dir/fuzz/seeds/$name"
    if [ "$name" = terminfo ]; then
        seeds="$dir/seeds/terminfo"
        mkdir -p "$seeds"
        for entry in x/xterm-256color x/xterm l/linux d/dumb s/screen s/screen-256color t/tmux-256color \
            v/vt100 v/vt52 r/rxvt-unicode a/ansi; do
            for root in /usr/share/terminfo /lib/terminfo /etc/terminfo; do
                if [ -f "$root/$entry" ]; then
                    cp "$root/$entry" "$seeds/"
                    break
                fi
            done
        done
        cp "$source_dir"/tests/terminfo/entries/g/* "$seeds/"
    fi
    echo "fuzz_$name for $seconds s"
    # Scratch files of a fuzzer that stops at a failure stay in the build.
    if ! TMPDIR="$dir/tmp" "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "$seeds" \
        >"$dir/$name.log" 2>&1; then
        tail -n 60 "$dir/$name.log"
        echo "fuzz_$name FAILED; the input is in $dir/artifacts/, the log in $dir/$name.log"
        exit 1
    fi
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$dir/$name.log"
    echo "fuzz_$name: no failure"
}

case "${1:-}" in
    build) build "$2" ;;
    run) run "$2" "$3" "$4" ;;
    all)
        build "$2"
        for name in $fuzzers; do (run "$2" "$name" "$3") || exit 1; done
        ;;
    *)
        echo "usage: $0 build DIR | run DIR NAME SECONDS | all DIR SECONDS" >&2
        exit 2
        ;;
esac
