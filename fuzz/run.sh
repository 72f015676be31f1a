#!/usr/bin/env bash
# Builds the libFuzzer targets (when needed) and runs each for SECONDS
# seconds on a fresh copy of its seed corpus. Every input kept under
# regressions/<target>/ is replayed first. Exits non-zero on any finding;
# the input that caused it stays under corpus-work/findings/.
#
#   fuzz/run.sh SECONDS
#
# Environment: FUZZ_BUILD_DIR (default <repo>/build-fuzz), JOBS (default 2).
set -euo pipefail

if [[ $# -ne 1 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 SECONDS" >&2
    exit 2
fi
seconds=$1

fuzz_dir=$(cd "$(dirname "$0")" && pwd)
repo_dir=$(dirname "$fuzz_dir")
build_dir=${FUZZ_BUILD_DIR:-$repo_dir/build-fuzz}
work_dir=$fuzz_dir/corpus-work
findings_dir=$work_dir/findings
jobs=${JOBS:-2}

targets=(fuzz_report_reader fuzz_arguments fuzz_property_value fuzz_line_reader fuzz_version fuzz_linux_listing)

# Longer inputs than libFuzzer's default where a limit of the code lies
# beyond it (MAX_TEXT_LENGTH is 8999 characters).
extra_options() {
    case $1 in
        fuzz_report_reader) echo "-max_len=16384 -dict=$fuzz_dir/report.dict" ;;
        fuzz_arguments | fuzz_line_reader) echo "-max_len=20000" ;;
        *) echo "" ;;
    esac
}

if [[ ! -f $build_dir/build.ninja ]]; then
    CC=clang CXX=clang++ cmake -S "$fuzz_dir" -B "$build_dir" -G Ninja >/dev/null
fi
ninja -C "$build_dir" -j "$jobs" >/dev/null

mkdir -p "$findings_dir"
common=(-timeout=10 -rss_limit_mb=2048)

# One target: its regressions, then SECONDS of fuzzing. What it has to say
# goes to standard output, which the caller keeps apart per target.
run_target() {
    local target=$1
    local binary=$build_dir/$target
    local log=$work_dir/$target.log
    local regressions=("$fuzz_dir/regressions/$target"/*)
    if [[ -e ${regressions[0]} ]]; then
        if ! "$binary" "${common[@]}" "${regressions[@]}" >"$log" 2>&1; then
            echo "$target: a regression input fails again (see $log)"
            tail -n 30 "$log"
            return 1
        fi
        echo "$target: ${#regressions[@]} regression input(s) pass"
    fi

    local corpus=$work_dir/$target
    rm -rf "$corpus"
    mkdir -p "$corpus"
    cp "$fuzz_dir/corpus/$target"/* "$corpus"/
    # shellcheck disable=SC2046  # the options are words
    if "$binary" "${common[@]}" $(extra_options "$target") -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$findings_dir/$target-" "$corpus" >"$log" 2>&1; then
        echo "$target: ${seconds}s, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no finding"
    else
        echo "$target: FINDING (log $log)"
        grep -E "^(==[0-9]+==ERROR|SUMMARY|invariant broken|.*runtime error|artifact_prefix|Test unit written)" "$log" | head -n 10
        return 1
    fi
}

# Each target runs single-threaded for its SECONDS: JOBS of them at a time
# keep JOBS cores fuzzing, and each still gets its full time. Their reports
# are printed in the order of the list.
for target in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do
        wait -n || true
    done
    rm -f "$work_dir/$target.status"
    {
        result=0
        run_target "$target" || result=1
        echo "$result" >"$work_dir/$target.status"
    } >"$work_dir/$target.summary" 2>&1 &
done
wait
status=0
for target in "${targets[@]}"; do
    cat "$work_dir/$target.summary"
    [[ $(cat "$work_dir/$target.status" 2>/dev/null) == 0 ]] || status=1
done
exit $status
