#!/usr/bin/env bash
# The end-to-end suite's pass for corvan built for Linux servers: the cases
# of LinuxFormTest (tests/e2e/linux_forms_test.cpp), with the simulated
# tools in the Linux tools' forms and names, side by side.
#
#   scripts/linux-e2e.sh BUILD LINUX_BUILD
#
# BUILD holds the suite and the simulated tools (a native build),
# LINUX_BUILD the corvan of a CORVAN_LINUX_SERVER build. That corvan writes
# where Linux keeps things (/var/log, /run, /var/lib/corvan: the paths its
# CMake cache holds); each case gives it those folders of its own inside
# the case's folder (scripts/private-folders.sh).
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD LINUX_BUILD}" && pwd)
linux_build=$(cd "${2:?usage: $0 BUILD LINUX_BUILD}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
e2e=$build/tests/corvan_e2e_tests

setting() { sed -n "s/^$1:[A-Z]*=//p" "$linux_build/CMakeCache.txt"; }
[ "$(setting CORVAN_LINUX_SERVER)" = ON ] ||
    { echo "$0: $linux_build is not a CORVAN_LINUX_SERVER build" >&2; exit 1; }
log=$(setting CORVAN_LOG_PATH)
lock=$(setting CORVAN_LOCK_PATH)
report=$(setting CORVAN_DEFAULT_REPORT_PATH)

# The harness splits the launcher at blanks.
case "$repo$log$lock$report" in
    *" "*) echo "$0: a path holds a blank: $repo $log $lock $report" >&2; exit 1 ;;
esac
export CORVAN_BIN=$linux_build/corvan CORVAN_E2E_LINUX=1 VENDOR_SIM_BIN_DIR=$build/vendor_sim \
    CORVAN_LAUNCHER="$repo/scripts/private-folders.sh root $(dirname "$log") $(dirname "$lock") $(dirname "$report") --" \
    CORVAN_E2E_LOG=root$log CORVAN_E2E_DEFAULT_REPORT=root$report

mapfile -t cases < <("$e2e" --gtest_filter='LinuxFormTest.*' --gtest_list_tests | sed -n 's/^  \([^ ]*\).*/LinuxFormTest.\1/p')
[ "${#cases[@]}" -gt 0 ] || { echo "$0: no LinuxFormTest cases in $e2e" >&2; exit 1; }
start=$(date +%s)
status=0
printf '%s\n' "${cases[@]}" |
    xargs -P "${LINUX_E2E_JOBS:-4}" -I{} sh -c '
        if out=$(timeout 300 "$1" --gtest_filter="$2" --gtest_brief=1 2>&1); then
            echo "ok: $2"
        else
            printf "%s\n" "$out"; echo "FAIL: $2"; exit 1
        fi' linux-e2e "$e2e" {} || status=$?
echo "${#cases[@]} Linux-form cases: $(( $(date +%s) - start )) s"
exit "$status"
