#!/usr/bin/env bash
# A bounded libFuzzer run over the file readers: configures build-fuzz with
# clang and OSTREL_FUZZ=ON, builds the harnesses and runs each for the given
# seconds (default 5) from its seed corpus in tests/fuzz/corpus/<target>/.
# The corpus grows in a temporary folder, never in the tree. Fails on any
# crash, leak, timeout, out-of-memory or sanitizer report; the inputs that
# failed are copied to <build dir>/fuzz-artifacts/.
#
#   tests/fuzz/run_fuzz.sh [seconds-per-target]
#   OSTREL_FUZZ_BUILD_DIR   build folder (default build-fuzz in the tree)
set -euo pipefail

seconds=${1:-5}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [seconds-per-target]" >&2
    exit 2
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${OSTREL_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(fuzz_game_toml fuzz_gen_config fuzz_rom_header fuzz_input_trace fuzz_save_file fuzz_snapshot_sections
    fuzz_snapshot_container fuzz_json_reader fuzz_bps_patch fuzz_state_run fuzz_state_native)
# Seconds one input may take before it counts as a hang (default 10; slower
# ones are not reported either). An accepted state runs 60 frames, every
# instruction of them interpreted under the sanitizers when the state sent
# the guest astray. Natively such a run takes milliseconds, but a guest
# astray in a handler is interpreted for 62 frames before its end is forced,
# up to a minute under the sanitizers; a native run that does not end in
# frames stops itself 4 frames past its limit.
declare -A input_timeout=([fuzz_state_run]=60 [fuzz_state_native]=180)
cpus=$(nproc 2>/dev/null || echo 2)
jobs=$((cpus < 6 ? cpus : 6))

for tool in clang clang++; do
    if ! command -v "$tool" >/dev/null; then
        echo "run_fuzz: $tool is required (apt-get install clang libclang-rt-14-dev)" >&2
        exit 1
    fi
done

runtime=$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a
if [[ ! -f $runtime ]]; then
    echo "run_fuzz: the libFuzzer runtime $runtime is missing (apt-get install libclang-rt-14-dev)" >&2
    exit 1
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DOSTREL_FUZZ=ON -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target ostrel_fuzzers

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target: its corpus, scratch files and findings stay in $work/<target>.
run_target() {
    local t=$1 dir=$work/$1
    mkdir -p "$dir/corpus" "$dir/tmp" "$dir/artifacts"
    cp "$root/tests/fuzz/corpus/$t/"* "$dir/corpus/"
    local rc=0
    (cd "$dir" && TMPDIR=$dir/tmp "$build/bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout="${input_timeout[$t]:-10}" \
        -report_slow_units="${input_timeout[$t]:-10}" \
        -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus") >"$dir/log" 2>&1 || rc=$?
    echo "$rc" >"$dir/rc"
}

pending=0
for t in "${targets[@]}"; do
    run_target "$t" &
    pending=$((pending + 1))
    if ((pending >= jobs)); then
        wait -n || true
        pending=$((pending - 1))
    fi
done
wait || true

failed=0
for t in "${targets[@]}"; do
    dir=$work/$t
    rc=$(cat "$dir/rc" 2>/dev/null || echo missing)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
    # A report that did not stop the run still fails it.
    if [[ $rc != 0 ]] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$dir/log" ||
        [[ -n $(ls -A "$dir/artifacts") ]]; then
        failed=1
        echo "run_fuzz: $t FAILED (exit $rc)" >&2
        tail -n 40 "$dir/log" >&2
        if [[ -n $(ls -A "$dir/artifacts") ]]; then
            mkdir -p "$build/fuzz-artifacts/$t"
            cp "$dir/artifacts/"* "$build/fuzz-artifacts/$t/"
            echo "run_fuzz: failing inputs in $build/fuzz-artifacts/$t/" >&2
        fi
    else
        echo "run_fuzz: $t ok (${runs:-?} runs in ${seconds}s)"
    fi
done
exit "$failed"
