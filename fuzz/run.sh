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

targets=(fuzz_report_reader fuzz_arguments fuzz_property_value fuzz_line_reader fuzz_version)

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
status=0

for target in "${targets[@]}"; do
    binary=$build_dir/$target
    log=$work_dir/$target.log
    regressions=("$fuzz_dir/regressions/$target"/*)
    if [[ -e ${regressions[0]} ]]; then
        if ! "$binary" "${common[@]}" "${regressions[@]}" >"$log" 2>&1; then
            echo "$target: a regression input fails again (see $log)"
            tail -n 30 "$log"
            status=1
            continue
        fi
        echo "$target: ${#regressions[@]} regression input(s) pass"
    fi

    corpus=$work_dir/$target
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
        status=1
    fi
done
exit $status
