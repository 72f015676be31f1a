#!/usr/bin/env bash
# Builds corvan for Linux servers and its package a second time, from a copy
# of the sources in another folder into another build folder, and checks
# that the package comes out byte for byte as in the first build's dist
# folder: nothing of the folder, the clock or the machine's state may enter
# it.
#
#   scripts/check-reproducible-deb.sh LINUX_BUILD
#
# LINUX_BUILD is the CORVAN_LINUX_SERVER build that `make dist-linux` packed
# from; its build type and paths are used again. Only corvan is built. The
# copy holds what a clone of the work tree would hold (tracked and new
# files, as they are now), so the check also holds before a commit.
set -euo pipefail

build=$(cd "${1:?usage: $0 LINUX_BUILD}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
deb_name="corvan_$(setting CMAKE_PROJECT_VERSION)_$(dpkg --print-architecture).deb"
first="$(setting CORVAN_DIST_DIR)/$deb_name"
[ -f "$first" ] || { echo "$0: $first is missing (make dist-linux)" >&2; exit 1; }

# The commit time the first package was dated with, unless the caller fixed one.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/corvan-repro-deb.XXXXXX")
ok=0
trap 'if [ "$ok" -eq 1 ]; then rm -rf "$work"; else echo "kept $work" >&2; fi' EXIT
# Deeper and longer than the first checkout's path, so no length coincides.
other="$work/another/checkout/of/corvan"
mkdir -p "$other"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard) |
    while IFS= read -r -d '' file; do
        if [ -e "$repo/$file" ]; then printf '%s\0' "$file"; fi
    done |
    tar -C "$repo" --null -T - -cf - | tar -C "$other" -xf -

start=$(date +%s)
cmake -S "$other" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE="$(setting CMAKE_BUILD_TYPE)" \
    -DCORVAN_LINUX_SERVER=ON -DCORVAN_BUILD_TESTS=OFF -DCORVAN_LOG_PATH="$(setting CORVAN_LOG_PATH)" \
    -DCORVAN_LOCK_PATH="$(setting CORVAN_LOCK_PATH)" -DCORVAN_DEFAULT_REPORT_PATH="$(setting CORVAN_DEFAULT_REPORT_PATH)" \
    -DCORVAN_SUBVENID="$(setting CORVAN_SUBVENID)" >/dev/null
cmake --build "$work/build" -j "${JOBS:-2}" --target dist-linux >/dev/null
echo "second build of corvan and the package for Linux servers: $(( $(date +%s) - start )) s"

second="$other/dist/$deb_name"
if cmp -s "$first" "$second"; then
    echo "ok: $deb_name is the same from both builds ($(sha256sum "$first" | cut -c1-64))"
else
    echo "FAIL: $deb_name differs between $first and $second:" >&2
    cmp -l "$first" "$second" 2>&1 | head -n 5 >&2 || true
    exit 1
fi
ok=1
