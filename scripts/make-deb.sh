#!/usr/bin/env bash
# Packs corvan for Linux servers as a Debian package:
# DIST_DIR/corvan_VERSION_ARCH.deb, installing
#   /usr/bin/corvan                      the program, stripped
#   /usr/share/doc/corvan/copyright      the licence
#   /usr/share/doc/corvan/README.txt     README.md, then every page of docs/
#                                        (as the Windows zip's README.txt)
#   /var/lib/corvan/                     where the default report is written
#
#   scripts/make-deb.sh CORVAN VERSION SOURCE_DIR DIST_DIR
#
# CORVAN is the corvan of a CORVAN_LINUX_SERVER build. The package comes out
# byte for byte the same from the same program and sources: every date is
# SOURCE_DATE_EPOCH (from the environment, else the last commit's time),
# owners are root, modes fixed, members in name order (dpkg-deb). The
# dependencies are what dpkg-shlibdeps reads from the program's libraries
# on this machine.
set -euo pipefail

corvan=${1:?usage: $0 CORVAN VERSION SOURCE_DIR DIST_DIR}
version=${2:?usage: $0 CORVAN VERSION SOURCE_DIR DIST_DIR}
source_dir=$(cd "${3:?usage: $0 CORVAN VERSION SOURCE_DIR DIST_DIR}" && pwd)
dist_dir=${4:?usage: $0 CORVAN VERSION SOURCE_DIR DIST_DIR}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct) ||
        { echo "$0: no SOURCE_DATE_EPOCH and no commit time from $source_dir" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)
deb="$dist_dir/corvan_${version}_${arch}.deb"

work=$(mktemp -d "${TMPDIR:-/tmp}/corvan-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
umask 022
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/doc/corvan" "$root/var/lib/corvan"

strip --strip-unneeded -o "$root/usr/bin/corvan" "$corvan"
chmod 0755 "$root/usr/bin/corvan"
cp "$source_dir/LICENSE" "$root/usr/share/doc/corvan/copyright"
{
    LC_ALL=C
    rule=$(printf '=%.0s' {1..72})
    cat "$source_dir/README.md"
    for page in "$source_dir"/docs/*.md; do
        printf '\n%s\ndocs/%s\n%s\n\n' "$rule" "${page##*/}" "$rule"
        cat "$page"
    done
} > "$root/usr/share/doc/corvan/README.txt"
chmod 0644 "$root/usr/share/doc/corvan/copyright" "$root/usr/share/doc/corvan/README.txt"

# dpkg-shlibdeps reads the package's name from a debian/control of its own.
mkdir -p "$work/src/debian"
printf 'Source: corvan\n\nPackage: corvan\nArchitecture: any\n' > "$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O "$root/usr/bin/corvan" | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "$0: dpkg-shlibdeps found no dependencies of $corvan" >&2; exit 1; }

size=$(du -k -s --apparent-size "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: corvan
Version: $version
Architecture: $arch
Maintainer: the corvan authors <corvan@localhost>
Installed-Size: $size
Depends: $depends
Section: admin
Priority: optional
Description: brings network adapter firmware up to the level of shipped images
 corvan runs the adapter vendor's Linux tools (mst, ravuvido), pairs each
 adapter with the firmware image of the same board ID in the folder it is
 run in, and has the flash tool burn the newer ones. It writes its log to
 /var/log/corvan.log and its default discovery report to
 /var/lib/corvan/nicdiscovery.xml. The vendor's tools and their kernel
 modules must be installed; see /usr/share/doc/corvan/README.txt.
CONTROL
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p "$dist_dir"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
