#!/usr/bin/env bash
# Builds a static libxml2 for x86_64-w64-mingw32 from Debian's own source
# package and installs it into PREFIX (the CORVAN_MINGW_PREFIX of the cross
# build). Does nothing when PREFIX holds a library built by this recipe.
#
#   scripts/build-libxml2-mingw.sh PREFIX
#
# Needs root for apt-get (a deb-src entry is added when the machine has none).
# The library is built without iconv, zlib, lzma, ICU, HTTP and FTP, so it
# depends only on ws2_32 (and pthread); consumers define LIBXML_STATIC.
set -euo pipefail

if [ "$#" -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 PREFIX" >&2
    exit 2
fi

mkdir -p "$1"
PREFIX=$(cd "$1" && pwd)
# Raised whenever the recipe below changes what lands in the library, so that
# a library built by an older recipe is built again.
RECIPE=2
STAMP="$PREFIX/corvan-recipe"
if [ -f "$PREFIX/lib/libxml2.a" ] && [ "$(cat "$STAMP" 2>/dev/null)" = "$RECIPE" ]; then
    exit 0
fi

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOOLCHAIN="$REPO_ROOT/cmake/mingw-w64-x86_64.cmake"
SOURCES_DIR=/etc/apt/sources.list.d
DEB_SRC_NAME=corvan-deb-src

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix cmake; do
    if ! command -v "$tool" >/dev/null; then
        echo "$0: $tool is missing (apt-get install g++-mingw-w64-x86-64-posix cmake)" >&2
        exit 1
    fi
done
if ! command -v dpkg-source >/dev/null; then
    apt-get install -y --no-install-recommends dpkg-dev
fi

has_deb_src() {
    grep -Eqs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list "$SOURCES_DIR"/*.list && return 0
    grep -Eqs '^Types:.*deb-src' "$SOURCES_DIR"/*.sources && return 0
    return 1
}

# A deb-src twin of the machine's own Debian entries: the entries naming this
# release's suite, in either file format. The mirror stays whatever the
# machine already uses.
add_deb_src() {
    local codename file
    # shellcheck source=/dev/null
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    if [ -z "$codename" ]; then
        echo "$0: no VERSION_CODENAME in /etc/os-release" >&2
        return 1
    fi
    for file in "$SOURCES_DIR"/*.sources; do
        [ -f "$file" ] || continue
        [ "$(basename "$file")" = "$DEB_SRC_NAME.sources" ] && continue
        if grep -Eq "^Suites:.*[[:space:]]$codename([[:space:]]|$)" "$file"; then
            sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$file" \
                >> "$SOURCES_DIR/$DEB_SRC_NAME.sources"
            echo >> "$SOURCES_DIR/$DEB_SRC_NAME.sources"
        fi
    done
    for file in /etc/apt/sources.list "$SOURCES_DIR"/*.list; do
        [ -f "$file" ] || continue
        [ "$(basename "$file")" = "$DEB_SRC_NAME.list" ] && continue
        grep -E "^[[:space:]]*deb[[:space:]].*[[:space:]]$codename([[:space:]]|$)" "$file" \
            | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' \
            >> "$SOURCES_DIR/$DEB_SRC_NAME.list" || true
    done
    if ! has_deb_src; then
        echo "$0: found no Debian '$codename' entry to derive a deb-src entry from" >&2
        return 1
    fi
}

# The package lists are fetched again only when they cannot serve: a
# deb-src entry just added, or a source package no longer on the mirror.
if ! has_deb_src; then
    add_deb_src
    apt-get update
fi

WORK_DIR="$(dirname "$PREFIX")/src"
rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
trap 'rm -rf "$WORK_DIR"' EXIT

if ! (cd "$WORK_DIR" && apt-get source libxml2); then
    apt-get update
    rm -rf "${WORK_DIR:?}"/*
    (cd "$WORK_DIR" && apt-get source libxml2)
fi
SOURCE_DIR=$(find "$WORK_DIR" -mindepth 1 -maxdepth 1 -type d -name 'libxml2-*' | head -n 1)
if [ -z "$SOURCE_DIR" ] || [ ! -f "$SOURCE_DIR/CMakeLists.txt" ]; then
    echo "$0: apt-get source libxml2 gave no CMake source tree" >&2
    exit 1
fi

# Options a given libxml2 release does not know are only warned about.
# libxml2 writes __FILE__ into some messages: the prefix map keeps the folder
# of this checkout out of corvan.exe, which must not depend on it.
cmake -S "$SOURCE_DIR" -B "$WORK_DIR/build" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$WORK_DIR=." \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_SHARED_LIBS=OFF \
    -DLIBXML2_WITH_ICONV=OFF \
    -DLIBXML2_WITH_ICU=OFF \
    -DLIBXML2_WITH_ZLIB=OFF \
    -DLIBXML2_WITH_LZMA=OFF \
    -DLIBXML2_WITH_PYTHON=OFF \
    -DLIBXML2_WITH_HTTP=OFF \
    -DLIBXML2_WITH_FTP=OFF \
    -DLIBXML2_WITH_PROGRAMS=OFF \
    -DLIBXML2_WITH_TESTS=OFF
cmake --build "$WORK_DIR/build" -j2
cmake --install "$WORK_DIR/build"

if [ ! -f "$PREFIX/lib/libxml2.a" ]; then
    echo "$0: the build installed no $PREFIX/lib/libxml2.a" >&2
    exit 1
fi
echo "$RECIPE" > "$STAMP"
