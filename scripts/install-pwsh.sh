#!/usr/bin/env bash
# Installs what the fleet role's PowerShell tests (tests/fleet/pester) need,
# through the .NET SDK from the machine's default NuGet source: PowerShell 7
# as a .NET tool in DEPS/pwsh, and Pester, PowerShell's test framework, as a
# package in DEPS/nuget. Nothing of it goes to the home folder's tools.
#   scripts/install-pwsh.sh [DEPS]           installs what is missing
#   scripts/install-pwsh.sh --where [DEPS]   prints the paths of pwsh and
#                                            Pester.psd1, or fails when they
#                                            are not installed
# DEPS is .deps in the source tree by default (the Makefile's DEPS).
set -euo pipefail

PWSH_VERSION=7.6.9
PESTER_VERSION=5.7.1

where=false
if [[ ${1:-} == --where ]]; then
    where=true
    shift
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$repo/.deps}
pwsh=$deps/pwsh/pwsh
pester=$deps/nuget/pester/$PESTER_VERSION/tools/Pester.psd1
# A tool-path install keeps each version in a folder of its own.
pwsh_store=$deps/pwsh/.store/powershell/$PWSH_VERSION

fail() {
    echo "install-pwsh: $*" >&2
    exit 1
}

if $where; then
    [[ -x $pwsh && -d $pwsh_store && -f $pester ]] ||
        fail "PowerShell $PWSH_VERSION and Pester $PESTER_VERSION are not installed in $deps; run make deps (scripts/install-pwsh.sh)"
    echo "$pwsh"
    echo "$pester"
    exit 0
fi

if [[ -x $pwsh && -d $pwsh_store && -f $pester ]]; then
    exit 0
fi

export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
command -v dotnet >/dev/null ||
    fail "PowerShell $PWSH_VERSION and Pester $PESTER_VERSION are installed through the .NET SDK, and there is no dotnet on PATH: install the .NET SDK, then run make deps again"
log=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$log" "$scratch"' EXIT

if [[ ! -x $pwsh || ! -d $pwsh_store ]]; then
    echo "Installing PowerShell $PWSH_VERSION (a .NET tool) into $deps/pwsh"
    # Another version there is replaced.
    dotnet tool uninstall --tool-path "$deps/pwsh" PowerShell >/dev/null 2>&1 || true
    dotnet tool install --tool-path "$deps/pwsh" PowerShell --version "$PWSH_VERSION" >"$log" 2>&1 || {
        cat "$log" >&2
        fail "could not install PowerShell $PWSH_VERSION as a .NET tool (dotnet tool install, above): the fleet role's PowerShell tests need it"
    }
fi

if [[ ! -f $pester ]]; then
    echo "Installing Pester $PESTER_VERSION into $deps/nuget"
    # A project that only downloads the package: restore puts it, as it is,
    # into the packages folder given.
    sdk=$(dotnet --version)
    cat >"$scratch/pester.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>net${sdk%%.*}.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Pester" Version="[$PESTER_VERSION]" />
  </ItemGroup>
</Project>
PROJECT
    dotnet restore "$scratch/pester.csproj" --packages "$deps/nuget" >"$log" 2>&1 && [[ -f $pester ]] || {
        cat "$log" >&2
        fail "could not download Pester $PESTER_VERSION (dotnet restore, above): the fleet role's PowerShell tests need it"
    }
fi
