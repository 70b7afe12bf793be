#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(
  cmake ninja-build make
  clang-14 lld-14 lld llvm-14          # compiler, linker, windres, objcopy
  g++-mingw-w64-x86-64-win32           # Windows headers, CRT, libstdc++
  wine64                               # runs the tests
  bsdutils                             # script: a pseudo-terminal for consoles
  googletest libgtest-dev libclang-rt-14-dev  # native tests and sanitizers
  python3 python3-pefile               # reads the built file
  zip unzip osslsigncode openssl       # release archives and signing
  bubblewrap strace                    # verify's containment; dist's tests
  clang-format-14 clang-tidy-14 shellcheck pyflakes3  # make lint
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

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
