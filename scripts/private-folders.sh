#!/usr/bin/env bash
# Runs a program with system folders of its own, as a Linux server's corvan
# needs for a test: it writes /var/log/corvan.log, locks /run/corvan.lock
# and keeps its report under /var/lib/corvan, which on this machine belong
# to the machine. For each FOLDER named, the program sees FOLDER (made if
# missing) inside ROOT/FOLDER instead: the nearest folder above it that
# exists is replaced, for the program alone, by the same folder under ROOT.
#
#   scripts/private-folders.sh ROOT FOLDER... -- PROGRAM [ARGUMENT...]
#
# ROOT is taken from the working folder when relative. The replacement is
# a bind mount in a mount namespace of the program's own (unshare(1)); as
# root that is all, otherwise a user namespace maps the caller to root
# there (the kernel must allow unprivileged user namespaces). The program
# is exec'd: it keeps this script's process id, and nothing of the
# machine's own folders changes.
set -euo pipefail

root=${1:?usage: $0 ROOT FOLDER... -- PROGRAM [ARGUMENT...]}
shift
case $root in /*) ;; *) root=$PWD/$root ;; esac
folders=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    case $1 in
        /*) folders+=("$1") ;;
        *) echo "$0: $1 is not an absolute folder" >&2; exit 125 ;;
    esac
    shift
done
[ $# -ge 2 ] || { echo "usage: $0 ROOT FOLDER... -- PROGRAM [ARGUMENT...]" >&2; exit 125; }
shift

# The folders to replace, each the nearest existing one at or above a
# folder named; their stand-ins under ROOT hold the folders named.
replaced=()
for folder in "${folders[@]}"; do
    mkdir -p "$root$folder"
    existing=$folder
    while [ ! -d "$existing" ]; do existing=$(dirname "$existing"); done
    replaced+=("$existing")
done

if [ "$(id -u)" -eq 0 ]; then
    namespace=(unshare --mount --propagation private)
else
    namespace=(unshare --mount --propagation private --map-root-user)
fi
# The inner shell gets ROOT, the number of folders, the folders, then the
# program and its arguments, as separate words: no text is parsed twice.
exec "${namespace[@]}" /bin/sh -c '
    root=$1 count=$2
    shift 2
    while [ "$count" -gt 0 ]; do
        mount --bind "$root$1" "$1" || exit 125
        shift
        count=$((count - 1))
    done
    exec "$@"
' private-folders "$root" "${#replaced[@]}" "${replaced[@]}" "$@"
