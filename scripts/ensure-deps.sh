#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# (The SBOM's validator, from npm, is the tests' alone:
# scripts/ensure-npm-deps.sh.)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build make
  g++-mingw-w64-x86-64-win32           # Windows headers, CRT, libstdc++
  wine64                               # runs the tests
  bsdutils                             # script: a pseudo-terminal for consoles
  googletest libgtest-dev              # native tests
  python3 python3-pefile               # reads the built file
  python3-debian                       # copyright files (linked_parts.py)
  python3-asn1crypto python3-cryptography  # proves signatures (authenticode.py)
  zip unzip osslsigncode openssl       # release archives and signing
  libarchive-tools p7zip-full          # bsdtar, 7z: the archive tests
  bubblewrap util-linux procps         # verify's containment (setpriv, ps)
  strace git                           # dist's tests; dist builds a commit
  shellcheck pyflakes3                 # make lint
)

# install_missing PACKAGE...: installs those of them that are missing.
install_missing() {
  local missing=() package status as_root
  for package in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [[ "$status" == installed ]] || missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  if [[ $(id -u) -eq 0 ]]; then
    as_root=()
  elif command -v sudo >/dev/null && { [[ -t 0 ]] || sudo -n true 2>/dev/null; }; then
    as_root=(sudo)
  else
    echo "error: these Debian packages are missing: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

install_missing "${packages[@]}"
# The compilers, linker and linters are of the LLVM release that
# cmake/llvm.cmake names; it prints their packages.
llvm_packages=$(cmake -P cmake/llvm.cmake)
read -ra llvm_packages <<<"$llvm_packages"
install_missing "${llvm_packages[@]}"
