#!/bin/sh
# Runs corvan on a POSIX server. corvan_fleet.py prepare appends the package
# (corvan and the image files) as a tar archive from line @PAYLOAD_LINE@ on,
# so one transfer and no Python on the server do the whole job.
#   run_corvan.sh WORK_DIR TOOL_PATH PROGRAM LOG_NAME ARGUMENT...
# Prints corvan's exit status, then the report and the log in base64 (see
# parse_run in corvan_fleet.py); exits 125 when it cannot get that far.
set -u
self=$0 work=$1 tools=$2 program=$3 log=$4
shift 4
fail() { echo "corvan-fleet: $*" >&2; exit 125; }
mkdir -p "$work" && cd "$work" || fail "cannot enter $work"
# A run that writes no report must not pass off the last run's. The log is
# corvan's own: it keeps the earlier ones itself.
rm -f report.xml || fail "cannot remove the last run's report"
tail -n +@PAYLOAD_LINE@ "$self" | tar --no-same-owner -xf - || fail "cannot unpack corvan and the images into $work"
PATH=$tools${tools:+:}$PATH "./$program" "$@" >corvan.console 2>&1
status=$?
echo "corvan-fleet: status $status"
if [ -f report.xml ]; then echo "corvan-fleet: report"; base64 report.xml; fi
# Not run (4: another run holds the lock; 126, 127: no program): the log
# there is another run's.
case $status in
4 | 126 | 127) ;;
*) if [ -f "$log" ]; then echo "corvan-fleet: log"; base64 "$log"; fi ;;
esac
echo "corvan-fleet: end"
exit 0
