#!/usr/bin/env bash
# Tests the release zip as an administrator receives it: unpacked into an
# empty folder, the simulated vendor tools and image files put beside it as
# on a server, corvan.exe run there under wine. Also reads the version
# resource and the manifest back out of corvan.exe.
#
#   scripts/test-package.sh WIN_BUILD [ZIP]
#
# WIN_BUILD is the Windows build folder that `make dist` packed from; the
# version is the one its CMake cache holds. ZIP is the package, by default
# the one `make dist` wrote into dist/; a signed package's corvan.exe must be
# the built one once its signature is taken off. Expects the environment of
# scripts/wine-setup.sh (WINEPREFIX and friends).
set -euo pipefail

build=$(cd "${1:?usage: $0 WIN_BUILD}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip=${2:-"$repo/dist/corvan-$version-win64.zip"}
log="${WINEPREFIX:?run under scripts/wine-setup.sh}/drive_c/ravuvido.log"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
contains() { grep -qF -- "$2" <<<"$1"; }

[ -n "$version" ] || { echo "$0: no CMAKE_PROJECT_VERSION in $build/CMakeCache.txt" >&2; exit 1; }
[ -f "$zip" ] || { echo "$0: $zip is missing (make dist)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvan-package.XXXXXX")
trap 'if [ "$failures" -eq 0 ]; then rm -rf "$work"; else echo "kept $work" >&2; fi' EXIT
pkg="$work/server"
mkdir "$pkg"

# --- What the zip holds -----------------------------------------------------
listing=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
check "the zip holds corvan.exe, LICENSE.txt, README.txt and SHA256SUMS only" \
    test "$listing" = "LICENSE.txt README.txt SHA256SUMS corvan.exe "
unzip -q "$zip" -d "$pkg"
check "SHA256SUMS matches corvan.exe" bash -c "cd '$pkg' && sha256sum --quiet -c SHA256SUMS"
packed="$pkg/corvan.exe"
if ! cmp -s "$packed" "$build/corvan.exe" && command -v osslsigncode >/dev/null &&
    osslsigncode remove-signature -in "$packed" -out "$work/unsigned.exe" >/dev/null 2>&1; then
    packed="$work/unsigned.exe"
fi
check "the packed corvan.exe is the one built (its signature, if any, taken off)" \
    cmp -s "$packed" "$build/corvan.exe"
check "LICENSE.txt is LICENSE with CRLF line ends" \
    cmp -s <(sed 's/$/\r/' "$repo/LICENSE") "$pkg/LICENSE.txt"
# The README links to the pages of docs/: README.txt carries them after it,
# each under a rule naming it, so the administrator has them without the
# sources.
readme_with_docs() {
    local LC_ALL=C rule page
    rule=$(printf '=%.0s' {1..72})
    cat "$repo/README.md"
    for page in "$repo"/docs/*.md; do
        printf '\n%s\ndocs/%s\n%s\n\n' "$rule" "${page##*/}" "$rule"
        cat "$page"
    done
}
check "README.txt is README.md and every page of docs/, with CRLF line ends" \
    cmp -s <(readme_with_docs | sed 's/$/\r/') "$pkg/README.txt"

# --- Version resource and manifest ------------------------------------------
resources=$(x86_64-w64-mingw32-windres -i "$pkg/corvan.exe" -O rc)
IFS=. read -r major minor patch <<<"$version"
copyright=$(grep -m1 '^Copyright ' "$repo/LICENSE")
expected=(
    "FILEVERSION $major, $minor, $patch, 0"
    "PRODUCTVERSION $major, $minor, $patch, 0"
    "VALUE \"FileVersion\", \"$version.0\""
    "VALUE \"ProductVersion\", \"$version.0\""
    "VALUE \"ProductName\", \"corvan\""
    "VALUE \"OriginalFilename\", \"corvan.exe\""
    "VALUE \"InternalName\", \"corvan\""
    "VALUE \"FileDescription\", \"corvan: "
    "VALUE \"LegalCopyright\", \"$copyright"
    "requestedExecutionLevel level=\"\"asInvoker\"\""
    ">true</longPathAware>"
    "version=\"\"$version.0\"\""
    # Windows 8, 8.1 and 10/11 with their Server releases.
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
)
for text in "${expected[@]}"; do
    check "the resources carry: $text" contains "$resources" "$text"
done
check "the manifest is resource 1 of type RT_MANIFEST" contains "$resources" "1 24 /* RT_MANIFEST */"
# Windows 7 and Server 2008 R2 nest no job objects: not supported.
check "the manifest does not declare Windows 7" \
    bash -c '! grep -qF -- "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}" <<<"$1"' _ "$resources"

# --- A server: the vendor tools beside corvan.exe, the delivered images -----
cp "$build/vendor_sim/mst.exe" "$build/vendor_sim/ravuvido.exe" "$pkg/"
mapfile -t images < <(grep -o '"fw-[^"]*\.bin"' "$repo/source_code/firmware/catalogue.cpp" | tr -d '"')
mapfile -t psids < <(grep -o '"ZK_[0-9]\{10\}"' "$repo/source_code/firmware/catalogue.cpp" | tr -d '"')
for i in "${!images[@]}"; do
    printf 'psid=%s\nfw=2.42.5000\ndevid=4099\n' "${psids[$i]}" > "$pkg/${images[$i]}"
done
cat > "$pkg/server.sim" <<SIM
adapter mt4099_pci_cr0 psid=${psids[0]} fw=2.40.7000 devid=4099
adapter mt4103_pci_cr1 psid=${psids[1]} fw=2.42.5000 devid=4103
SIM

# Runs corvan.exe from the package folder, found by Windows' own search
# order (no WINEPATH): the tools beside it are the ones it must use.
run() {
    rm -f "$log"
    (cd "$pkg" && env -u WINEPATH wine corvan.exe "$@" </dev/null >"$work/out" 2>"$work/err") && status=0 || status=$?
}

run -c
check "corvan.exe -c: exit status 1 (every adapter has its image)" test "$status" -eq 1
check "corvan.exe -c: the banner names version $version" \
    contains "$(tr -d '\r' <"$work/out")" "corvan $version: brings adapter firmware"
check "corvan.exe -c: the log records version $version" contains "$(cat "$log")" "corvan $version: brings adapter firmware"
check "corvan.exe -c: nothing on standard error" test ! -s "$work/err"
check "corvan.exe -c: no burn" test "$(grep -c ' \[b\]$' "$pkg/vendor_sim.journal")" -eq 0

run -s -d report.xml
check "corvan.exe -s -d report.xml: exit status 2 (a burn succeeded)" test "$status" -eq 2
# The flash tool's own progress lines may reach the console; corvan's may not.
check "corvan.exe -s -d report.xml: no banner and no message of corvan's on the console" \
    bash -c "! grep -q 'corvan $version\\|Return Value' '$work/out'"
check "corvan.exe -s -d report.xml: the log has the success and the status" \
    bash -c "grep -q 'Firmware flash successful!!' '$log' && grep -q 'Return Value from flash utility 2' '$log'"
check "corvan.exe -s -d report.xml: the older adapter was burnt, the current one not" \
    test "$(grep ' \[b\]$' "$pkg/vendor_sim.journal" | grep -c mt4099_pci_cr0)" -eq 1 -a \
         "$(grep ' \[b\]$' "$pkg/vendor_sim.journal" | grep -c mt4103_pci_cr1)" -eq 0
# The report describes the adapters as the run found them, before its burn.
check "corvan.exe -s -d report.xml: the report lists both adapters, their images and actions" \
    /usr/bin/python3 - "$pkg/report.xml" "${psids[0]}" "${psids[1]}" <<'PY'
import sys
import xml.etree.ElementTree as ET
devices = ET.parse(sys.argv[1]).getroot().findall("./devices/device")
fields = ("device_id", "fw_item/firmware_id", "fw_item/version", "fw_item/active_version", "fw_item/action")
seen = [tuple(d.find(f).get("value") for f in fields) for d in devices]
expected = [("mt4099_pci_cr0", sys.argv[2], "2.42.5000", "2.40.7000", "upgrade"),
            ("mt4103_pci_cr1", sys.argv[3], "2.42.5000", "2.42.5000", "rewrite")]
if seen != expected:
    sys.exit(f"report devices {seen}, expected {expected}")
PY

# A console program with user32 loaded is not told of a logoff or a shutdown
# (SetConsoleCtrlHandler), so corvan must not load it, directly or through
# another library such as shell32.
loaded=$(cd "$pkg" && env -u WINEPATH WINEDEBUG=-all,+loaddll wine corvan.exe -c </dev/null 2>&1 >/dev/null |
    grep -o 'Loaded L"[^"]*"' | tr 'A-Z' 'a-z' || true)
check "corvan.exe -c: the libraries it loads are seen" contains "$loaded" 'kernel32.dll"'
check "corvan.exe -c: neither user32 nor shell32 is loaded" \
    bash -c '! grep -qE "(user32|shell32|gdi32)\.dll" <<<"$1"' _ "$loaded"

if [ "$failures" -ne 0 ]; then
    echo "$0: $failures check(s) failed" >&2
    exit 1
fi
echo "$0: the package passed"
