#!/usr/bin/env bash
# Builds the executable twice from clean, in two folders of different names
# and depths, the second from a copy of the sources in yet another place,
# and checks that both give the same exe and PDB, byte for byte.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

# build SOURCE-DIR BUILD-DIR
build() {
  "$root/scripts/clean-build.sh" "$1" "$2" >/dev/null
}

# The sources as they are in the working tree, changes included.
copy=$work/elsewhere/checkout
mkdir -p "$copy"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  tar -C "$root" --null -T - -cf - | tar -C "$copy" -xf -

first=$work/first
second=$work/elsewhere/second-build
build "$root" "$first"
build "$copy" "$second"

status=0
for file in ombrix_vpn_service.exe ombrix_vpn_service.pdb; do
  if cmp -s "$first/$file" "$second/$file"; then
    echo "same bytes: $file ($(stat -c %s "$first/$file") bytes," \
      "sha256 $(sha256sum "$first/$file" | cut -c1-16)…)"
  else
    echo "DIFFERENT: $file differs between $first and $second" >&2
    cmp "$first/$file" "$second/$file" | head -n 1 >&2 || true
    status=1
  fi
done
exit $status
