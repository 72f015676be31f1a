#!/usr/bin/env bash
# Runs the end-to-end suite against corvan.exe under wine, each case with a
# drive C of its own and up to WINE_E2E_JOBS cases side by side (default 4),
# as ctest runs the native suite.
#
#   scripts/wine-e2e.sh BUILD WIN_BUILD
#
# BUILD holds the suite (a native program), WIN_BUILD corvan.exe and the
# simulated tools. Expects the environment of scripts/wine-setup.sh: its
# WINEPREFIX is the template that the prefixes below are made from.
#
# corvan.exe writes "C:\ravuvido.log" and "C:\nicdiscovery.xml", so two
# cases on one drive C would write over each other. A wine prefix costs its
# server and services, about five seconds, on its first program; so there
# is one prefix per job (a slot, in WIN_BUILD/wine-e2e/), each with a server
# kept running, and every case takes a free slot and points the slot's
# drive C at a folder made for the case. Such a drive C holds the template's
# Windows folder by symbolic link and a copy of its users' folder. A slot's
# server also keeps corvan's named mutex away from the other slots' cases.
# A failed case's drive C is kept, and named.
set -euo pipefail

# A drive C for a prefix made from the template: the system's folders by
# link, the users' folder (where wine keeps per-user state) copied. Files at
# the template's root are left out: they are what a corvan.exe run straight
# in the template (the package test) left there, a log or a report, which a
# case must not find as its own.
make_drive() {  # make_drive TEMPLATE_DRIVE_C DIR
    local entry
    mkdir -p "$2"
    for entry in "$1"/*; do
        if [ "$(basename "$entry")" = users ]; then
            cp -a "$entry" "$2/users"
        elif [ -d "$entry" ] && [ ! -L "$entry" ]; then
            ln -s "$entry" "$2/$(basename "$entry")"
        fi
    done
}

stop_servers() {  # stop_servers ROOT
    local slot
    for slot in "$1"/slot*/; do
        [ -f "$slot/system.reg" ] || continue
        WINEPREFIX=${slot%/} wineserver -k >/dev/null 2>&1 || true
    done
}

# --- One case, run by ctest -------------------------------------------------
if [ "${1:-}" = "--case" ]; then
    root=$2 e2e=$3 name=$4
    template=$(cat "$root/template")
    # ctest starts no more cases than there are slots; a slot freed a moment
    # ago may still be locked while its last case's shell ends.
    slot=""
    while [ -z "$slot" ]; do
        for candidate in "$root"/slot*/; do
            candidate=${candidate%/}
            exec 9>"$candidate.lock"
            if flock -n 9; then
                slot=$candidate
                break
            fi
            exec 9>&-
        done
        [ -n "$slot" ] || sleep 0.1
    done

    drive=$root/cases/$name/drive_c
    output=$root/cases/$name.out
    run_case() {
        rm -rf "$root/cases/$name"
        make_drive "$template/drive_c" "$drive"
        ln -sfn "$drive" "$slot/dosdevices/c:"
        local status=0
        WINEPREFIX=$slot \
            CORVAN_E2E_LOG=$drive/ravuvido.log \
            CORVAN_E2E_DEFAULT_REPORT=$drive/nicdiscovery.xml \
            "$e2e" --gtest_filter="$name" >"$output" 2>&1 9>&- || status=$?
        ln -sfn ../drive_c "$slot/dosdevices/c:"
        cat "$output"
        return "$status"
    }
    status=0
    run_case || status=$?
    # On a loaded machine wine now and then refuses to start a program: a
    # query tool or a flash tool that never started failed a case in about
    # one full check of three. corvan says so: on standard error for a
    # listing or a query, in its log for a burn. The case's output, its
    # kept folder (named in the output: the standard error of its last
    # corvan run lies there) and its drive's logs are looked at. Such a
    # failure, and no other, gets one more run; the suite names every case
    # that needed it at its end.
    tool_did_not_start() {
        local kept
        kept=$(sed -n 's/^kept test directory "\(.*\)"$/\1/p' "$output" | tail -n 1)
        grep -q "calls fail, " "$output" ||
            { [ -n "$kept" ] && grep -qs "calls fail, " "$kept"/.stderr*; } ||
            grep -qE $'flash tool status -1\r?$' "$output" ||
            grep -qsE $'flash tool status -1\r?$' "$drive"/ravuvido.log*
    }
    if [ "$status" -ne 0 ] && tool_did_not_start; then
        echo "$name: a tool did not start under wine; the case runs once more" >&2
        status=0
        run_case || status=$?
        [ "$status" -ne 0 ] || echo "$name" >>"$root/passed-at-a-second-run"
    fi
    rm -f "$output"
    if [ "$status" -eq 0 ]; then
        rm -rf "$root/cases/$name"
    else
        echo "kept its drive C: $drive" >&2
    fi
    exit "$status"
fi

# --- The suite -------------------------------------------------------------
build=$(cd "${1:?usage: $0 BUILD WIN_BUILD}" && pwd)
win_build=$(cd "${2:?usage: $0 BUILD WIN_BUILD}" && pwd)
template=${WINEPREFIX:?run under scripts/wine-setup.sh}
jobs=${WINE_E2E_JOBS:-4}
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
e2e=$build/tests/corvan_e2e_tests
root=$win_build/wine-e2e

if [ -d "$root" ]; then
    stop_servers "$root"
    rm -rf "$root"
fi
mkdir -p "$root/cases" "$root/ctest"
echo "$template" > "$root/template"
trap 'stop_servers "$root"' EXIT

# The slots' servers start side by side: most of their five seconds is
# waiting.
starting=()
for i in $(seq 1 "$jobs"); do
    slot=$root/slot$i
    (
        mkdir -p "$slot"
        cp -p "$template"/*.reg "$template/.update-timestamp" "$slot/"
        cp -a "$template/dosdevices" "$slot/"
        make_drive "$template/drive_c" "$slot/drive_c"
        export WINEPREFIX=$slot
        wineserver -p >/dev/null 2>&1 || true
        # As in wine-setup.sh: the services must not hold the caller's streams.
        wineboot >/dev/null 2>&1 </dev/null
    ) &
    starting+=($!)
done
for pid in "${starting[@]}"; do
    wait "$pid"
done

# One ctest case per suite case, named as the native ones are.
{
    suite=""
    "$e2e" --gtest_list_tests | while IFS= read -r line; do
        case $line in
            " "*)
                name=${line#"${line%%[! ]*}"}
                name=${name%% *}
                printf 'add_test([==[e2e.%s%s]==] [==[%s]==] --case [==[%s]==] [==[%s]==] [==[%s%s]==])\n' \
                    "$suite" "$name" "$self" "$root" "$e2e" "$suite" "$name"
                ;;
            *)
                suite=${line%% *}
                ;;
        esac
    done
} > "$root/ctest/CTestTestfile.cmake"

# Where the native suite has run, ctest knows how long each case takes and
# starts the longest first: the same cases take longest under wine. A case
# that never ran there (one for Windows only, skipped natively) has no time
# of its own and would start last, so that one long case ends the suite
# alone: such cases start first. ctest's file holds "NAME RUNS COST" lines,
# then a "---" line and the names of cases that failed.
if [ -f "$build/Testing/Temporary/CTestCostData.txt" ]; then
    mkdir -p "$root/ctest/Testing/Temporary"
    awk '/^---$/ { rest = 1 } !rest && NF == 3 && $2 == 0 { $2 = 1; $3 = 1000000 } { print }' \
        "$build/Testing/Temporary/CTestCostData.txt" >"$root/ctest/Testing/Temporary/CTestCostData.txt"
fi

export CORVAN_BIN=$win_build/corvan.exe CORVAN_LAUNCHER=wine CORVAN_E2E_WINDOWS=1 \
    CORVAN_JOB_LAUNCHER=$win_build/tests/corvan_job_launcher.exe \
    CORVAN_SQUATTER=$win_build/tests/corvan_squatter.exe \
    VENDOR_SIM_BIN_DIR=$win_build/vendor_sim
status=0
# A case may run twice, each under wine: its limit is twice the native one.
ctest --test-dir "$root/ctest" --timeout 800 --output-on-failure -j "$jobs" || status=$?
if [ -f "$root/passed-at-a-second-run" ]; then
    echo "Cases whose first run failed because a tool did not start under wine, and passed at a second run:"
    sed 's/^/  /' "$root/passed-at-a-second-run"
fi
exit "$status"
