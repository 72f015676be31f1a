#!/usr/bin/env bash
# Installs, through apt-get, whatever a fresh Debian machine lacks to build
# and test corvan: native and Windows cross compilers, wine, libxml2 and
# xmllint, GoogleTest, clang for the fuzzers, valgrind and hyperfine, strace
# (an end-to-end case holds a system call back with it), Ansible
# with ansible-lint for the fleet role (fleet/; the ssh client, and sshd and
# sudo for its rollouts over real ssh), Python and unzip for packing and
# testing the release zip, and osslsigncode to sign it (with OpenSSL, which
# makes the tests' throwaway certificates). Then PowerShell 7 and Pester
# for the role's Windows script, through the .NET SDK
# (scripts/install-pwsh.sh).
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libxml2-dev libxml2-utils googletest libgtest-dev
  clang libclang-rt-14-dev
  valgrind hyperfine time strace
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine wine64
  dpkg-dev
  ansible ansible-lint openssh-client openssh-server sudo
  python3 unzip
  osslsigncode openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

"$(dirname "$0")/install-pwsh.sh"
