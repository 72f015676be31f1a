#!/bin/sh
# Runs corvan on a POSIX server; action_plugins/corvan_run.py sends this
# script as the command and the package (corvan and the image files, a tar
# archive) on standard input, so one ssh call and no Python on the server do
# the whole job.
#   run_corvan.sh MODE WORK_DIR TOOL_PATH PROGRAM LOG_NAME LOCK_NAME RUN_ID LIMIT LOG_CAP ARGUMENT...
# MODE "run" unpacks the package and starts corvan; "collect" only brings
# back what run RUN_ID left (after a lost connection). corvan runs detached
# from the session, in a session of its own with its output in a file, and
# leaves its exit status in .corvan-fleet/ in the work folder: a dropped
# connection cuts neither the burn nor its record. The script waits for it
# at most LIMIT seconds.
#
# Everything goes to standard output, which a pty would mix with standard
# error (see parse_run in corvan_fleet.py): "corvan-fleet: error REASON"
# when nothing could be done, "corvan-fleet: busy" when a run is in progress
# there, and for each run (an earlier one whose results were never sent,
# then this one) "corvan-fleet: run ID", then "status N" (or "running", or
# "cut" when its wrapper died without a status), the report and the log in
# base64, "end".
set -u
mode=$1 work=$2 tools=$3 program=$4 log=$5 lock=$6 run=$7 limit=$8 log_cap=$9
shift 9
# Writes that fail (the connection is gone) end the script before anything
# is marked as sent.
say() { printf '%s\n' "corvan-fleet: $*" || exit 1; }
fail() { say "error $*"; exit 125; }
umask 077
# corvan runs with the rights of whoever runs this script (root, as a rule)
# and burns what it finds in the work folder: a folder that another user
# owns or may write to would let that user swap corvan or an image between
# the unpacking and the burn. It is made here, private; one found is used
# only when it is a directory (not a link) of this user that nobody else
# may write to, and the check is made again on the folder entered, so that
# a swap between the check and the cd gains nothing.
case $work in /*) ;; *) fail "the work folder must be an absolute path: $work" ;; esac
if [ ! -e "$work" ] && [ ! -L "$work" ]; then
    parent=$(dirname "$work")
    mkdir -p "$parent" || fail "cannot make $parent"
    mkdir -m 700 "$work" || fail "cannot make $work"
fi
refuse() { fail "refusing the work folder $work: it is not a directory of user $(id -un) that only that user may write to"; }
[ -d "$work" ] && [ ! -L "$work" ] || refuse
cd "$work" || fail "cannot enter $work"
# The folder entered, then the one above it: another user able to write
# there (unless the sticky bit keeps them to their own entries) could put
# another folder in this one's place before the next run.
me=$(id -u)
open=$(find . .. -prune \( \( -path . \( ! -user "$me" -o -perm -020 -o -perm -002 \) \) -o \
    \( -path .. ! -perm -1000 \( \( ! -user 0 ! -user "$me" \) -o -perm -020 -o -perm -002 \) \) \) -print) || refuse
case $open in
'') ;;
*..*) fail "refusing the work folder $work: others may write to the folder above it" ;;
*) refuse ;;
esac
state=.corvan-fleet
[ -d $state ] && [ ! -L $state ] || { rm -f $state && mkdir $state; } || fail "cannot make $work/$state"

# send ID: what run ID left, for the controller.
send() {
    say "run $1"
    if [ -f $state/status ]; then
        say "status $(cat $state/status)"
    elif alive; then
        say running
        return
    else
        say cut
    fi
    # corvan writes at most 50 devices; the controller refuses more than
    # 1 MiB, so a larger file is not sent at all; nor a log over LOG_CAP.
    if [ -f report.xml ]; then
        if [ "$(wc -c <report.xml)" -le 1048576 ]; then
            say report
            base64 report.xml || exit 1
        else
            say report-too-large
        fi
    fi
    # Not run (4: another run holds the lock; 126, 127: no program): the log
    # there is another run's.
    case $(cat $state/status 2>/dev/null) in 4 | 126 | 127) say end; return ;; esac
    if [ -f "$log" ]; then
        if [ "$(wc -c <"$log")" -le "$log_cap" ]; then
            say log
            base64 "$log" || exit 1
        else
            say log-too-large
        fi
    fi
    say end
}

# Whether run $(cat $state/id)'s wrapper still runs, or corvan's own lock is
# held (a run started by hand, or by an older role).
alive() {
    if [ -f $state/pid ] && [ ! -f $state/status ] && kill -0 "$(cat $state/pid)" 2>/dev/null; then
        return 0
    fi
    [ -f "$lock" ] && command -v flock >/dev/null && ! flock -n "$lock" true
}

# Waits for the wrapper (a child of this shell when PID is given, else by
# looking) at most LIMIT seconds; false when it still runs.
await() {
    if [ -n "${1-}" ]; then
        # A trapped signal ends wait at once (POSIX); the timer sends one.
        trap 'timed_out=1' USR1
        timed_out=
        sh -c 'sleep "$1" & s=$!; trap "kill $s; exit 0" TERM; wait $s; kill -USR1 "$2"' timer "$limit" $$ \
            </dev/null >/dev/null 2>&1 &
        timer=$!
        wait "$1"
        kill "$timer" 2>/dev/null
        [ -z "$timed_out" ] || return 1
        [ -f $state/status ] && return 0
    fi
    # Not a child, or the wrapper ended without writing (killed): look.
    waited=0
    while alive; do
        [ "$waited" -lt "$limit" ] || return 1
        sleep 1
        waited=$((waited + 1))
    done
    return 0
}

if [ "$mode" = collect ]; then
    [ "$(cat $state/id 2>/dev/null)" = "$run" ] || fail "run $run is not the last run here"
    await || { say "run $run"; say running; exit 0; }
    send "$run"
    echo "$run" >$state/sent
    exit 0
fi

# The last run's results never reached the controller: they go first, and
# nothing of that run is touched while it still runs.
last=$(cat $state/id 2>/dev/null)
if [ -n "$last" ] && [ "$last" != "$(cat $state/sent 2>/dev/null)" ]; then
    if [ ! -f $state/status ] && alive; then
        say busy
        exit 0
    fi
    send "$last"
    echo "$last" >$state/sent
fi
# A run that no wrapper of ours started (by hand, another tool).
if alive; then
    say busy
    exit 0
fi

# A run that writes no report must not pass off the last run's. The log is
# corvan's own: it keeps the earlier ones itself.
[ ! -e report.xml ] || rm -f report.xml || fail "cannot remove the last run's report"
rm -f $state/status $state/pid || fail "cannot clear $work/$state"
echo "$run" >$state/id || fail "cannot write $work/$state"
tar --no-same-owner -xf - || fail "cannot unpack corvan and the images into $work"
# Detached: a session of its own (no hang-up from the connection's end),
# nothing of the connection open (the session ends when this script does).
# setsid is in util-linux and busybox; without it the hang-up is ignored.
detach=
command -v setsid >/dev/null && detach=setsid
PATH=$tools${tools:+:}$PATH $detach sh -c '
    trap "" HUP
    echo $$ >.corvan-fleet/pid
    "./$0" "$@" >.corvan-fleet/console 2>&1
    echo $? >.corvan-fleet/status.tmp && mv .corvan-fleet/status.tmp .corvan-fleet/status' \
    "$program" "$@" </dev/null >/dev/null 2>&1 &
wrapper=$!
if ! await "$wrapper"; then
    say "run $run"
    say running
    exit 0
fi
send "$run"
echo "$run" >$state/sent
exit 0
