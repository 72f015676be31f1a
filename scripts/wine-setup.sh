#!/usr/bin/env bash
# Prepares wine for running the cross-built test programs without a display
# and without dialogs, and keeps a wineserver running so that each program
# start costs a fraction of a second instead of several seconds.
#
#   eval "$(scripts/wine-setup.sh)"
#
# WINEPREFIX is taken from the environment (default $HOME/.wine-corvan) and
# created on the first call only. Prints on standard output the export lines
# that callers must evaluate; progress goes to standard error.
set -euo pipefail

: "${WINEPREFIX:=$HOME/.wine-corvan}"
# wine refuses a relative prefix.
case "$WINEPREFIX" in
    /*) ;;
    *) WINEPREFIX="$PWD/$WINEPREFIX" ;;
esac
export WINEPREFIX
# -all also silences the wrapper's "wine32 is missing" hint, which would
# otherwise land on the standard error of every program run.
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs: the tests need neither. No USB or HID
# bus drivers either: winebus.sys polls for devices every millisecond, for
# as long as the prefix's server lives, which on a two-core machine is CPU
# taken from the tests.
export WINEDLLOVERRIDES="mscoree,mshtml=;winebus.sys,wineusb.sys=d"

for tool in wine wineboot wineserver; do
    if ! command -v "$tool" >/dev/null; then
        echo "$0: $tool is missing (apt-get install wine wine64)" >&2
        exit 1
    fi
done

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "$0: creating wine prefix $WINEPREFIX" >&2
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 </dev/null
    # wineboot returns before the registry is on disk; the server writes it
    # when it exits.
    wineserver -w
fi

# Persistent until killed (wineserver -k). When a server for this prefix is
# already running, the new one sees that and exits (status 2).
wineserver -p >/dev/null 2>&1 || true
# A plain boot starts the prefix's services, which then live as long as the
# server: without it the first program run still pays about two seconds.
# The services keep the standard streams they were started with, so these
# must not be the caller's: a pipe held by them would never reach its end
# (a `| tee` or a captured test output would hang).
wineboot >/dev/null 2>&1 </dev/null

printf 'export WINEPREFIX=%q\n' "$WINEPREFIX"
printf 'export WINEDEBUG=%q\n' "$WINEDEBUG"
printf 'export WINEDLLOVERRIDES=%q\n' "$WINEDLLOVERRIDES"
