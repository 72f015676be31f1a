#!/usr/bin/env bash
# Tests the package for Linux servers as an administrator receives it:
# what it holds, that it packs the same again, then installed by dpkg into a scratch root and run there
# on a simulated server (the simulated tools in the Linux tools' forms and
# names), the scratch root standing in for the server's /var/log, /run and
# /var/lib (scripts/private-folders.sh).
#
#   scripts/test-deb.sh BUILD LINUX_BUILD
#
# BUILD holds the simulated tools (a native build), LINUX_BUILD the
# CORVAN_LINUX_SERVER build that `make dist-linux` packed from.
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD LINUX_BUILD}" && pwd)
linux_build=$(cd "${2:?usage: $0 BUILD LINUX_BUILD}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
setting() { sed -n "s/^$1:[A-Z]*=//p" "$linux_build/CMakeCache.txt"; }
version=$(setting CMAKE_PROJECT_VERSION)
dist_dir=$(setting CORVAN_DIST_DIR)
deb="$dist_dir/corvan_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "$0: $deb is missing (make dist-linux)" >&2; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
contains() { grep -qF -- "$2" <<<"$1"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvan-deb-test.XXXXXX")
trap 'if [ "$failures" -eq 0 ]; then rm -rf "$work"; else echo "kept $work" >&2; fi' EXIT

# --- What the package holds --------------------------------------------------
members=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '{ print $1, $2, $NF }' | tr '\n' ';')
expected="drwxr-xr-x root/root ./;drwxr-xr-x root/root ./usr/;drwxr-xr-x root/root ./usr/bin/;\
-rwxr-xr-x root/root ./usr/bin/corvan;drwxr-xr-x root/root ./usr/share/;drwxr-xr-x root/root ./usr/share/doc/;\
drwxr-xr-x root/root ./usr/share/doc/corvan/;-rw-r--r-- root/root ./usr/share/doc/corvan/README.txt;\
-rw-r--r-- root/root ./usr/share/doc/corvan/copyright;drwxr-xr-x root/root ./var/;drwxr-xr-x root/root ./var/lib/;\
drwxr-xr-x root/root ./var/lib/corvan/;"
check "the package holds /usr/bin/corvan, its licence and README and /var/lib/corvan, owned by root" \
    test "$members" = "$expected"
control=$(dpkg-deb --field "$deb")
check "the package is corvan $version" contains "$control" $'Package: corvan\nVersion: '"$version"$'\n'
check "the package depends on libxml2" contains "$control" "libxml2"

# Packed once more from the same program and sources, with the date it was
# packed with, the package must come out the same.
SOURCE_DATE_EPOCH=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - --full-time | awk 'NR == 1 { print $4 "T" $5 "Z" }' |
    xargs -I{} date -u -d {} +%s) \
    "$repo/scripts/make-deb.sh" "$linux_build/corvan" "$version" "$repo" "$work/again" >/dev/null
check "the package packed again from the same program and sources is the same bytes" cmp -s "$deb" "$work/again/${deb##*/}"

# --- Installed into a scratch root ------------------------------------------
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# The scratch root holds none of the libraries the package depends on.
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless --log=/dev/null \
    -i "$deb" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg installs the package"; exit 1; }
check "dpkg lists the package as installed" \
    contains "$(dpkg --root="$root" -s corvan 2>/dev/null)" "Status: install ok installed"
strip --strip-unneeded -o "$work/corvan.stripped" "$linux_build/corvan"
check "/usr/bin/corvan is the Linux build's corvan, stripped" cmp -s "$root/usr/bin/corvan" "$work/corvan.stripped"
check "the licence is LICENSE" cmp -s "$repo/LICENSE" "$root/usr/share/doc/corvan/copyright"
check "README.txt begins with README.md" cmp -s "$repo/README.md" <(head -c "$(wc -c <"$repo/README.md")" "$root/usr/share/doc/corvan/README.txt")
check "README.txt carries the page on Linux servers" \
    grep -q '^docs/linux-build.md$' "$root/usr/share/doc/corvan/README.txt"

# --- A server: the vendor's Linux tools, the delivered images ---------------
server=$work/server
mkdir "$server"
mapfile -t images < <(grep -o '"fw-[^"]*\.bin"' "$repo/source_code/firmware/catalogue.cpp" | tr -d '"')
mapfile -t psids < <(grep -o '"ZK_[0-9]\{10\}"' "$repo/source_code/firmware/catalogue.cpp" | tr -d '"')
for i in 0 1; do
    printf 'psid=%s\nfw=2.42.5000\ndevid=4099\n' "${psids[$i]}" > "$server/${images[$i]}"
done
cat > "$server/server.sim" <<SIM
form linux
adapter /dev/mst/mt4099_pci_cr0 also=/dev/mst/mt4099_pciconf0 psid=${psids[0]} fw=2.40.7000 devid=4099
adapter /dev/mst/mt4117_pciconf0 psid=${psids[1]} fw=2.42.5000 devid=4117
SIM

# The installed corvan, its /var/log, /run and /var/lib those of the root.
run() {
    (cd "$server" && PATH="$build/vendor_sim:$PATH" "$repo/scripts/private-folders.sh" "$root" /var/log /run /var/lib \
        -- "$root/usr/bin/corvan" "$@" </dev/null >"$work/out" 2>"$work/err") && status=0 || status=$?
}
log=$root/var/log/corvan.log

run -c
check "corvan -c: exit status 1 (every adapter has its image)" test "$status" -eq 1
check "corvan -c: the log in /var/log/corvan.log names version $version" \
    grep -q "corvan $version: brings adapter firmware" "$log"
check "corvan -c: no burn" test "$(grep -c ' \[b\]$' "$server/vendor_sim.journal")" -eq 0

run -s -d
check "corvan -s -d: exit status 2 (a burn succeeded)" test "$status" -eq 2
check "corvan -s -d: nothing on standard error" test ! -s "$work/err"
check "corvan -s -d: the log of the run before is kept as /var/log/corvan.log.1" \
    grep -q "corvan $version: brings adapter firmware" "$log.1"
check "corvan -s -d: the log lists both adapters by their device paths" \
    bash -c "grep -q '\] \[1\] /dev/mst/mt4099_pci_cr0\$' '$log' && grep -q '\] \[2\] /dev/mst/mt4117_pciconf0\$' '$log'"
check "corvan -s -d: it ran the Linux tools by name" \
    test "$(head -n 1 "$server/vendor_sim.journal")" = "mst [status]"
check "corvan -s -d: the older adapter was burnt through its direct-access device" \
    test "$(grep ' \[b\]$' "$server/vendor_sim.journal")" = \
         "ravuvido [-d] [/dev/mst/mt4099_pci_cr0] [-s] [-y] [-i] [${images[0]}] [b]"
check "corvan -s -d: the report lies in /var/lib/corvan and names the device paths" \
    bash -c "grep -q '<device_id value=\"/dev/mst/mt4099_pci_cr0\"/>' '$root/var/lib/corvan/nicdiscovery.xml' &&
             grep -q '<device_id value=\"/dev/mst/mt4117_pciconf0\"/>' '$root/var/lib/corvan/nicdiscovery.xml'"
check "corvan -s -d: the run lock lies in /run" test -f "$root/run/corvan.lock"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
