#!/bin/sh
# Runs corvan on a POSIX server; action_plugins/corvan_run.py sends this
# script as the command and the package (corvan and the image files, a tar
# archive) on standard input, so one ssh call and no Python on the server do
# the whole job.
#   run_corvan.sh MODE WORK_DIR TOOL_PATH PROGRAM LOG_NAME LOCK_NAME RUN_ID LIMIT
#                 LOG_CAP REPORT_CAP NOT_RUN RECORDED ARGUMENT...
# MODE "run" unpacks the package and starts corvan; "collect" only brings
# back what run RUN_ID left (after a lost connection). corvan runs detached
# from the session, in a session of its own with its output in a file, and
# leaves its exit status in .corvan-fleet/ in the work folder: a dropped
# connection cuts neither the burn nor its record. The script waits for it
# at most LIMIT seconds. LOG_CAP and REPORT_CAP (bytes) and NOT_RUN (the
# exit statuses that say corvan did not run) are the protocol's, given by
# the controller (files/corvan_controller/protocol.py); RECORDED names the
# runs whose results the controller has recorded, which are forgotten here.
#
# Everything goes to standard output, which a pty would mix with standard
# error (see protocol.py): "corvan-fleet: error REASON" when nothing could be
# done, "corvan-fleet: busy" when a run is in progress there, and for each
# run whose results the controller has not recorded (earlier ones, then
# this one) "corvan-fleet: run ID", then "status N" (or "running", or "cut"
# when its wrapper died without a status), the report and this run's part
# of the log in base64, "end".
set -u
mode=$1 work=$2 tools=$3 program=$4 log=$5 lock=$6 run=$7 limit=$8 log_cap=$9
shift 9
report_cap=$1 not_run=$2 recorded=$3
shift 3
# Writes that fail (the connection is gone) end the script; nothing is
# forgotten here until the controller says it recorded it.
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

# One rollout at a time: a lock on the work folder itself, taken before
# anything in it is looked at. The run's wrapper inherits it and holds it
# until corvan has ended (corvan itself does not get it), so a second
# rollout meanwhile finds the folder busy. flock is in util-linux and
# busybox; without it only the checks below keep two runs apart.
flock=
if command -v flock >/dev/null; then
    exec 9<. || fail "cannot open $work"
    flock=1
fi
have_lock() { [ -z "$flock" ] || flock -n 9; }

state=.corvan-fleet
kept=$state/kept

# Whether a run id is one the controller makes: it names a folder here.
run_id() {
    case $1 in '' | -* | *[!0-9A-Za-z-]*) return 1 ;; esac
    [ ${#1} -le 64 ]
}

# Whether the last run's wrapper still runs, or corvan's own lock is held
# (a run started by hand, or by an older role).
alive() {
    if [ -f $state/pid ] && [ ! -f $state/status ] && kill -0 "$(cat $state/pid)" 2>/dev/null; then
        return 0
    fi
    [ -f "$lock" ] && [ -n "$flock" ] && ! flock -n "$lock" true
}

# Waits for the last run's wrapper at most LIMIT seconds; false when it
# still runs. It polls: a timer process of its own could outlive the
# script whatever the order of events, this leaves nothing behind.
tick=1 ticks=$limit
if sleep 0.1 2>/dev/null; then tick=0.2 ticks=$((limit * 5)); fi
await() {
    waited=0
    while [ ! -f $state/status ] && alive; do
        [ "$waited" -lt "$ticks" ] || return 1
        sleep $tick
        waited=$((waited + 1))
    done
    return 0
}

# This run's part of corvan's log, at most LOG_CAP + 1 bytes (enough to
# know it is over the cap): the whole log when corvan began a new one (it
# moves the last one aside), what it added when it appended to the one that
# was there (the size and the file's number were kept in $state/base when
# the run started), nothing when it wrote none.
log_part() {
    [ -f "$log" ] || return 0
    skip=0
    set -f
    # shellcheck disable=SC2046 # the words are numbers, then the log's name
    set -- $(cat $state/base 2>/dev/null) $(ls -di -- "$log")
    set +f
    if [ $# -ge 3 ] && [ "$1" = "$3" ]; then
        size=$(wc -c <"$log")
        [ "$size" -lt "$2" ] || skip=$2
    fi
    tail -c +$((skip + 1)) -- "$log" | head -c $((log_cap + 1))
}

# The last run started here has ended: its results go to $kept/ID, where
# the next run leaves them, until the controller has recorded them.
finish() {
    id=$(cat $state/id 2>/dev/null) || return 0
    # An older role marked a run delivered as soon as it was sent.
    if ! run_id "$id" || [ "$(cat $state/sent 2>/dev/null)" = "$id" ]; then
        rm -f $state/id $state/pid $state/status $state/sent
        return 0
    fi
    into=$kept/.$id
    rm -rf "$into" && mkdir -p "$into" || fail "cannot keep the results of run $id in $work/$kept"
    [ ! -f report.xml ] || mv report.xml "$into/report.xml" || fail "cannot keep the report of run $id"
    log_part >"$into/log" || fail "cannot keep the log of run $id"
    [ -s "$into/log" ] || rm -f "$into/log"
    # Not run: the log there is another run's.
    st=$(cat $state/status 2>/dev/null)
    case " $not_run " in *" $st "*) rm -f "$into/log" ;; esac
    if [ -f $state/status ]; then
        mv $state/status "$into/status" || fail "cannot keep the status of run $id"
    fi
    rm -rf "${kept:?}/$id" && mv "$into" "$kept/$id" && rm -f $state/id $state/pid $state/base ||
        fail "cannot keep the results of run $id in $work/$kept"
}

# send ID: what run ID left, kept in $kept/ID, for the controller.
send() {
    from=$kept/$1
    say "run $1"
    if [ -f "$from/status" ]; then
        say "status $(cat "$from/status")"
    else
        say cut
    fi
    # The caps are the controller's: a larger file is not sent at all.
    if [ -f "$from/report.xml" ]; then
        if [ "$(wc -c <"$from/report.xml")" -le "$report_cap" ]; then
            say report
            base64 "$from/report.xml" || exit 1
        else
            say report-too-large
        fi
    fi
    if [ -f "$from/log" ]; then
        if [ "$(wc -c <"$from/log")" -le "$log_cap" ]; then
            say log
            base64 "$from/log" || exit 1
        else
            say log-too-large
        fi
    fi
    say end
}

if [ "$mode" = collect ]; then
    run_id "$run" || fail "run $run is not the last run here"
    if [ ! -d "$kept/$run" ]; then
        [ "$(cat $state/id 2>/dev/null)" = "$run" ] || fail "run $run is not the last run here"
        await || { say "run $run"; say running; exit 0; }
        # The wrapper lets go of the lock as it ends; another rollout may
        # have the folder by now, and sends the run itself.
        [ -z "$flock" ] || flock -w 10 9 || { say busy; exit 0; }
        finish
    fi
    send "$run"
    exit 0
fi

have_lock || { say busy; exit 0; }
# A run that no wrapper of ours started (by hand, another tool), or one of
# ours where flock is missing: nothing is touched.
if alive; then
    say busy
    exit 0
fi
[ -d $state ] && [ ! -L $state ] || { rm -f $state && mkdir $state; } || fail "cannot make $work/$state"
for id in $recorded; do
    ! run_id "$id" || rm -rf "${kept:?}/$id" || fail "cannot forget run $id in $work/$kept"
done
# The last run's results, and those of every run the controller has not
# recorded, go first.
[ ! -f $state/id ] || finish
for found in "$kept"/*; do
    id=${found##*/}
    [ -d "$found" ] && run_id "$id" && send "$id"
done

# A run that writes no report must not pass off the last run's. The log is
# corvan's own: it keeps the earlier ones itself; where this run's part
# begins is kept instead.
[ ! -e report.xml ] || rm -f report.xml || fail "cannot remove the last run's report"
rm -f $state/status $state/pid $state/base || fail "cannot clear $work/$state"
if [ -f "$log" ]; then
    { ls -di -- "$log" | { read -r number _ && echo "$number $(wc -c <"$log")"; }; } >$state/base ||
        fail "cannot write $work/$state"
fi
echo "$run" >$state/id || fail "cannot write $work/$state"
tar --no-same-owner -xf - || fail "cannot unpack corvan and the images into $work"
# Detached: a session of its own (no hang-up from the connection's end),
# nothing of the connection open (the session ends when this script does),
# and not a child of this script, so that it is reaped when it ends.
# setsid is in util-linux and busybox; without it the hang-up is ignored.
detach=
command -v setsid >/dev/null && detach=setsid
(
    PATH=$tools${tools:+:}$PATH $detach sh -c '
        trap "" HUP
        "./$0" "$@" >.corvan-fleet/console 2>&1 9<&-
        echo $? >.corvan-fleet/status.tmp && mv .corvan-fleet/status.tmp .corvan-fleet/status' \
        "$program" "$@" </dev/null >/dev/null 2>&1 &
    echo $! >$state/pid
) || fail "cannot start $program"
if ! await; then
    say "run $run"
    say running
    exit 0
fi
finish
send "$run"
exit 0
