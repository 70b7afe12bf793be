#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the release tools
# need (scripts/debian-packages.tsv), when missing. The SBOM's validator,
# from npm, is installed by scripts/ensure-npm-deps.sh, for the tests and
# for dist alone.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package of the table, which also names their commands.
mapfile -t packages < <(sed -e '/^#/d' -e 's/\t.*//' scripts/debian-packages.tsv)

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
