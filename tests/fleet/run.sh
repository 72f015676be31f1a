#!/usr/bin/env bash
# The fleet role's checks: ansible-lint and a syntax check of the playbook
# (the only checks its Windows tasks get here), the controller helper's own
# tests (corvan_fleet_test.py), the POSIX script on its own
# (run_script_test.py), the Windows script run_corvan.ps1 under
# PowerShell 7 (tests/fleet/pester), then rollouts over simulated servers on
# this machine (fleet_test.py, local connection; ssh_test.py, real ssh
# through an sshd of its own). run_corvan.ps1 with the Windows build's
# corvan.exe under wine is check-windows' (tests/fleet/run-wine.sh).
#   tests/fleet/run.sh [BUILD_DIR]    BUILD_DIR holds corvan and vendor_sim/
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
state=$build/fleet-state
rm -rf "$state"
# shellcheck source=tests/fleet/ansible-env.sh
. "$repo/tests/fleet/ansible-env.sh" "$state"

cd "$repo"
echo "== ansible-playbook --syntax-check"
ansible-playbook --syntax-check -i localhost, fleet/upgrade.yml
ANSIBLE_ROLES_PATH=$repo/fleet/roles ansible-playbook --syntax-check -i localhost, tests/fleet/windows-syntax.yml
# ansible-lint 6.13's schema wants a number for max_fail_percentage, where
# Ansible takes a template; it lints a copy with that one value written out.
echo "== ansible-lint"
mkdir -p "$state/lint"
cp -r fleet "$state/lint/"
sed -i 's/^\(  max_fail_percentage:\) .*/\1 0/' "$state/lint/fleet/upgrade.yml"
(cd "$state/lint" && ansible-lint --offline fleet/upgrade.yml fleet/roles/corvan)
echo "== ansible-doc"
# The role's page comes from its meta/argument_specs.yml.
doc=$(ansible-doc -t role -r fleet/roles corvan)
for entry in prepare posix windows; do
    grep -q "^ENTRY POINT: $entry - " <<<"$doc" || { echo "ansible-doc shows no entry point $entry" >&2; exit 1; }
done
echo "== the controller helper"
# Its real logs come from the native build run against the simulated tools.
FLEET_BUILD_DIR=$build timeout 300 /usr/bin/python3 tests/fleet/corvan_fleet_test.py
echo "== run_corvan.sh on its own"
timeout 300 /usr/bin/python3 tests/fleet/run_script_test.py

# run_corvan.ps1 under PowerShell 7 (tests/fleet/pester): pwsh and Pester
# come from make deps. pwsh keeps its module and cache folders under the
# XDG folders, and Pester its test drives under TMPDIR, all inside the
# state folder.
echo "== run_corvan.ps1 under PowerShell 7 (Pester)"
powershell=$(scripts/install-pwsh.sh --where)
mkdir -p "$state/data" "$state/pester-tmp"
XDG_DATA_HOME=$state/data TMPDIR=$state/pester-tmp POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off \
    DOTNET_CLI_TELEMETRY_OPTOUT=1 FLEET_BUILD_DIR=$build FLEET_PYTHON=/usr/bin/python3 \
    timeout 900 "${powershell%%$'\n'*}" -NoProfile -NonInteractive -File tests/fleet/pester/run.ps1 "${powershell#*$'\n'}"

echo "== rollouts over a simulated fleet"
FLEET_BUILD_DIR=$build timeout 1200 /usr/bin/python3 tests/fleet/fleet_test.py

# Rollouts over real ssh: the suite's own sshd on 127.0.0.2 and up, root and
# a sudo user (made once by the suite; needs root). The limit fails a hang.
echo "== rollouts over real ssh"
FLEET_BUILD_DIR=$build timeout 600 /usr/bin/python3 tests/fleet/ssh_test.py

leftovers=$(find "$HOME" -mindepth 1 | head -n 5)
if [[ -n $leftovers ]]; then
    echo "fleet tests: something wrote to the home folder:" >&2
    echo "$leftovers" >&2
    exit 1
fi
