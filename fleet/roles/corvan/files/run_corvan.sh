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
umask 077
# corvan runs with the rights of whoever runs this script (root, as a rule)
# and burns what it finds in the work folder: a folder that another user
# owns or may write to would let that user swap corvan or an image between
# the unpacking and the burn. It is made here, private; one found is used
# only when it is a directory (not a link) of this user that nobody else
# may write to.
case $work in /*) ;; *) fail "the work folder must be an absolute path: $work" ;; esac
if [ ! -e "$work" ] && [ ! -L "$work" ]; then
    parent=$(dirname "$work")
    mkdir -p "$parent" || fail "cannot make $parent"
    mkdir -m 700 "$work" || fail "cannot make $work"
fi
# Every process here costs each server of a rollout: test's -O (dash, bash
# and busybox have it) saves asking id for the user.
open=
[ -d "$work" ] && [ ! -L "$work" ] && [ -O "$work" ] &&
    open=$(find "$work" -prune \( -perm -020 -o -perm -002 \) -print) && [ -z "$open" ] ||
    fail "refusing the work folder $work: it is not a directory of user $(id -un) that only that user may write to"
cd "$work" || fail "cannot enter $work"
# A run that writes no report must not pass off the last run's. The log is
# corvan's own: it keeps the earlier ones itself.
[ ! -e report.xml ] || rm -f report.xml || fail "cannot remove the last run's report"
# The archive starts at line @PAYLOAD_LINE@: the shell reads past this head
# line by line, and tar reads the rest of the same open file.
{
    line=1
    while [ "$line" -lt @PAYLOAD_LINE@ ]; do
        IFS= read -r _ || exit 1
        line=$((line + 1))
    done
    tar --no-same-owner -xf -
} <"$self" || fail "cannot unpack corvan and the images into $work"
PATH=$tools${tools:+:}$PATH "./$program" "$@" >corvan.console 2>&1
status=$?
echo "corvan-fleet: status $status"
# corvan writes at most 50 devices; the controller refuses more than 1 MiB,
# so a larger file is not sent at all.
if [ -f report.xml ]; then
    if [ "$(wc -c <report.xml)" -le 1048576 ]; then
        echo "corvan-fleet: report"
        base64 report.xml
    else
        echo "corvan-fleet: report-too-large"
    fi
fi
# Not run (4: another run holds the lock; 126, 127: no program): the log
# there is another run's.
case $status in
4 | 126 | 127) ;;
*) if [ -f "$log" ]; then echo "corvan-fleet: log"; base64 "$log"; fi ;;
esac
echo "corvan-fleet: end"
exit 0
