#!/usr/bin/env bash
# Builds ombrix_vpn_service.exe from clean and packs the release archive
#   <dist>/ombrix_vpn_service-<version>-windows-x64.zip
# holding ombrix_vpn_service.exe, ombrix_vpn_service.pdb and SHA256SUMS.
# The version and the product name come from the build (its
# product-identity.env, which CMake writes from src/product_identity.h).
# Unsigned, the same sources give the same archive, byte for byte.
#
# Settings, all from the environment (empty counts as unset):
#   OMBRIX_DIST_DIR            folder for the archive (default: dist/ in the
#                              source tree)
#   OMBRIX_SIGN_CERT           PEM code-signing certificate (optionally
#                              followed by its chain), with
#   OMBRIX_SIGN_KEY            its PEM private key, or instead of both
#   OMBRIX_SIGN_PKCS12         a PKCS#12 file (.p12/.pfx) holding both
#   OMBRIX_SIGN_PASSWORD_FILE  file whose first line is the key's password, or
#   OMBRIX_SIGN_PASSWORD       the password itself
#   OMBRIX_SIGN_URL            URL in the signature's description (optional)
#   OMBRIX_SIGN_TIMESTAMP_URL  RFC 3161 time-stamp server (optional)
# With a certificate and key the exe is signed (Authenticode, SHA-256) before
# the checksums are made; the PDB is not signed. Without them it is not.
# The password is never printed and never put on a command line.
set -euo pipefail

if [[ $# -gt 0 ]]; then
  sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
  [[ $1 == -h || $1 == --help ]] && exit 0
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
files=(ombrix_vpn_service.exe ombrix_vpn_service.pdb)

die() {
  echo "dist: $*" >&2
  exit 1
}

out_dir=${OMBRIX_DIST_DIR:-$root/dist}

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-dist.XXXXXX")
partial=
cleanup() {
  rm -rf "$work"
  if [[ -n $partial ]]; then rm -f "$partial"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# --- Signing settings, checked in full before anything is built ----------

# shellcheck source=scripts/signing-settings.sh
source "$root/scripts/signing-settings.sh"
check_signing_settings "$work"

# --- Build, sign, pack ----------------------------------------------------

if command -v git >/dev/null && git -C "$root" rev-parse --git-dir >/dev/null 2>&1 &&
  [[ -n $(git -C "$root" status --porcelain) ]]; then
  echo "note: the source tree has uncommitted changes; they are in this build" >&2
fi

build=$work/build
stage=$work/stage
mkdir "$stage"
echo "building from clean..."
if ! "$root/scripts/clean-build.sh" "$root" "$build" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  die "the build failed (its last lines are above)"
fi

# identity KEY: a value of the product's identity, as the build has it.
identity() {
  sed -n "s/^$1=//p" "$build/product-identity.env"
}
version=$(identity OMBRIX_VERSION)
display_name=$(identity OMBRIX_DISPLAY_NAME)
[[ -n $version && -n $display_name ]] ||
  die "the build's product-identity.env names no version or display name"
zip_name=ombrix_vpn_service-$version-windows-x64.zip

cp "$build/ombrix_vpn_service.pdb" "$stage/"
if [[ ${#sign_with[@]} -gt 0 ]]; then
  options=(-h sha256 -n "$display_name")
  [[ -z ${OMBRIX_SIGN_URL:-} ]] || options+=(-i "$OMBRIX_SIGN_URL")
  [[ -z ${OMBRIX_SIGN_TIMESTAMP_URL:-} ]] || options+=(-ts "$OMBRIX_SIGN_TIMESTAMP_URL")
  if ! osslsigncode sign "${sign_with[@]}" "${readpass[@]}" "${options[@]}" \
    -in "$build/ombrix_vpn_service.exe" -out "$stage/ombrix_vpn_service.exe" \
    >"$work/sign.log" 2>&1 </dev/null; then
    sed 's/^/  osslsigncode: /' "$work/sign.log" | tail -n 8 >&2
    if [[ -n ${OMBRIX_SIGN_TIMESTAMP_URL:-} ]]; then
      die "signing failed; is the time-stamp server $OMBRIX_SIGN_TIMESTAMP_URL reachable?"
    fi
    die "signing failed (osslsigncode's last lines are above)"
  fi
else
  cp "$build/ombrix_vpn_service.exe" "$stage/"
fi
(cd "$stage" && sha256sum "${files[@]}" >SHA256SUMS)

mkdir -p "$out_dir"
partial=$(mktemp "$out_dir/.$zip_name.XXXXXX")
/usr/bin/python3 "$root/scripts/pack_zip.py" "$partial" "$stage" "${files[@]}" SHA256SUMS
chmod 644 "$partial"
zip_path=$(cd "$out_dir" && pwd)/$zip_name
mv -f "$partial" "$zip_path"
partial=

echo "archive: $zip_path"
echo "sha256:  $(sha256sum "$zip_path" | cut -d ' ' -f 1)"
if [[ -n $signer ]]; then
  echo "signed:  yes, by ${signer#subject=}"
else
  echo "signed:  no"
fi
