#!/usr/bin/env bash
# The Windows branch of the fleet role with the program a Windows server
# runs: run_corvan.ps1's run stage under PowerShell 7 with corvan.exe under
# wine and the Windows build's simulated tools, its output judged by the
# controller (tests/fleet/pester/run_corvan.Wine.Tests.ps1).
#   tests/fleet/run-wine.sh WIN_BUILD [NAME...]   (NAME: as for run.ps1)
# Expects the environment of scripts/wine-setup.sh, whose WINEPREFIX is the
# template: the cases get a prefix of their own made from it (as
# scripts/wine-e2e.sh makes its slots), in WIN_BUILD/fleet-wine, with a drive
# C of their own, so that the log and report corvan.exe leaves at C:\ are
# nobody else's; its wine server is ended when the cases are.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
win_build=$(cd "${1:?usage: $0 WIN_BUILD [NAME...]}" && pwd)
shift
template=${WINEPREFIX:?run under scripts/wine-setup.sh}
root=$win_build/fleet-wine
prefix=$root/prefix

if [[ -f $prefix/system.reg ]]; then
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
fi
rm -rf "$root"
mkdir -p "$prefix/drive_c" "$root/data" "$root/pester-tmp"
cp -p "$template"/*.reg "$template/.update-timestamp" "$prefix/"
cp -a "$template/dosdevices" "$prefix/"
ln -sfn ../drive_c "$prefix/dosdevices/c:"
# The template's system folders by link, its users' folder copied (wine
# keeps per-user state there); nothing of its root.
for entry in "$template/drive_c"/*; do
    if [[ $(basename "$entry") == users ]]; then
        cp -a "$entry" "$prefix/drive_c/users"
    elif [[ -d $entry && ! -L $entry ]]; then
        ln -s "$entry" "$prefix/drive_c/$(basename "$entry")"
    fi
done
export WINEPREFIX=$prefix
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p >/dev/null 2>&1 || true
# As in wine-setup.sh: the services must not hold the caller's streams.
wineboot >/dev/null 2>&1 </dev/null

powershell=$("$repo/scripts/install-pwsh.sh" --where)
cd "$repo"
XDG_DATA_HOME=$root/data TMPDIR=$root/pester-tmp POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off \
    DOTNET_CLI_TELEMETRY_OPTOUT=1 FLEET_WIN_BUILD=$win_build FLEET_WINE_DRIVE=$prefix/drive_c FLEET_PYTHON=/usr/bin/python3 \
    timeout 300 "${powershell%%$'\n'*}" -NoProfile -NonInteractive -File tests/fleet/pester/run.ps1 "${powershell#*$'\n'}" \
    -Tests run_corvan.Wine.Tests.ps1 "$@"
