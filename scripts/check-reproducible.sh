#!/usr/bin/env bash
# Builds corvan.exe and the release zip a second time, from a copy of the
# sources in another folder into another build folder, and checks that both
# come out byte for byte as in WIN_BUILD and dist/: nothing of the folder,
# the clock or the machine's state may enter them.
#
#   scripts/check-reproducible.sh WIN_BUILD MINGW_PREFIX
#
# WIN_BUILD is the Windows build that `make dist` packed from; its build
# type is used again. Only corvan.exe is built, not the tests. The copy holds
# what a clone of the work tree would hold (tracked and new files, as they
# are now), so the check also holds before a commit. The cross-built libxml2
# in MINGW_PREFIX is copied into the copy's .deps/ rather than built again:
# a clone builds its own there, and its headers' folder lands in the debug
# information relative to the checkout, like every other source folder.
set -euo pipefail

build=$(cd "${1:?usage: $0 WIN_BUILD MINGW_PREFIX}" && pwd)
prefix=$(cd "${2:?usage: $0 WIN_BUILD MINGW_PREFIX}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
zip_name="corvan-$version-win64.zip"

# The promise holds for the unsigned build: a signature is made at a time
# and with a key of its own.
unset SIGN_PFX SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL

# The commit time the first package was dated with, unless the caller fixed one.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/corvan-repro.XXXXXX")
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

mkdir -p "$other/.deps"
cp -r "$prefix" "$other/.deps/mingw"

start=$(date +%s)
cmake -S "$other" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_TOOLCHAIN_FILE="$other/cmake/mingw-w64-x86_64.cmake" -DCORVAN_MINGW_PREFIX="$other/.deps/mingw" \
    -DCORVAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j "${JOBS:-2}" --target dist >/dev/null
echo "second build of corvan.exe and the zip: $(( $(date +%s) - start )) s"


same=1
for pair in "$build/corvan.exe:$work/build/corvan.exe" "$repo/dist/$zip_name:$other/dist/$zip_name"; do
    first=${pair%%:*} second=${pair#*:}
    if cmp -s "$first" "$second"; then
        echo "ok: $(basename "$first") is the same from both builds ($(sha256sum "$first" | cut -c1-64))"
    else
        echo "FAIL: $(basename "$first") differs between $first and $second:" >&2
        cmp -l "$first" "$second" 2>&1 | head -n 5 >&2 || true
        same=0
    fi
done
[ "$same" -eq 1 ] || exit 1
ok=1
