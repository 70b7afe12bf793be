#!/usr/bin/env bash
# Builds ombrix_vpn_service.exe from clean and packs the release archive
#   <dist>/ombrix_vpn_service-<version>-windows-x64.zip
# holding ombrix_vpn_service.exe, ombrix_vpn_service.pdb and SHA256SUMS.
# The version and the product name come from src/product_identity.h.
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
identity=$root/src/product_identity.h
files=(ombrix_vpn_service.exe ombrix_vpn_service.pdb)

die() {
  echo "dist: $*" >&2
  exit 1
}

define() {
  sed -n "s/^#define $1 \(.*\)\$/\1/p" "$identity"
}

version=
for field in MAJOR MINOR PATCH; do
  number=$(define "OMBRIX_VERSION_$field")
  [[ $number =~ ^[0-9]+$ ]] || die "no OMBRIX_VERSION_$field number in $identity"
  version+=${version:+.}$number
done
display_name=$(define OMBRIX_DISPLAY_NAME)
display_name=${display_name#\"}
display_name=${display_name%\"}
[[ -n $display_name ]] || die "no OMBRIX_DISPLAY_NAME in $identity"

out_dir=${OMBRIX_DIST_DIR:-$root/dist}
zip_name=ombrix_vpn_service-$version-windows-x64.zip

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

cert=${OMBRIX_SIGN_CERT:-}
key=${OMBRIX_SIGN_KEY:-}
pkcs12=${OMBRIX_SIGN_PKCS12:-}
if [[ -n $pkcs12 && ( -n $cert || -n $key ) ]]; then
  die "set OMBRIX_SIGN_PKCS12 or OMBRIX_SIGN_CERT and OMBRIX_SIGN_KEY, not both"
elif [[ -n $cert && -z $key ]]; then
  die "OMBRIX_SIGN_CERT is set but OMBRIX_SIGN_KEY is not: set both, or neither"
elif [[ -z $cert && -n $key ]]; then
  die "OMBRIX_SIGN_KEY is set but OMBRIX_SIGN_CERT is not: set both, or neither"
elif [[ -z $cert && -z $pkcs12 ]]; then
  for setting in OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_PASSWORD \
    OMBRIX_SIGN_URL OMBRIX_SIGN_TIMESTAMP_URL; do
    [[ -z ${!setting:-} ]] ||
      die "$setting is set, but no certificate: set OMBRIX_SIGN_CERT and OMBRIX_SIGN_KEY, or OMBRIX_SIGN_PKCS12"
  done
fi

# The password is read here and then kept only in a 0600 file in $work: no
# program started from now on sees it, in its environment or its arguments.
password=
password_source=
if [[ -n ${OMBRIX_SIGN_PASSWORD_FILE:-} && -n ${OMBRIX_SIGN_PASSWORD:-} ]]; then
  die "set OMBRIX_SIGN_PASSWORD_FILE or OMBRIX_SIGN_PASSWORD, not both"
elif [[ -n ${OMBRIX_SIGN_PASSWORD:-} ]]; then
  password=$OMBRIX_SIGN_PASSWORD
  password_source=OMBRIX_SIGN_PASSWORD
fi
unset OMBRIX_SIGN_PASSWORD

# readable_file VARIABLE: the file the variable names can be read.
readable_file() {
  local path=${!1}
  if [[ ! -e $path ]]; then
    die "$1 names $path, which does not exist"
  elif [[ ! -f $path ]]; then
    die "$1 names $path, which is not a file"
  elif [[ ! -r $path ]] || ! : <"$path" 2>/dev/null; then
    die "$1 names $path, which cannot be read"
  fi
}

if [[ -n ${OMBRIX_SIGN_PASSWORD_FILE:-} ]]; then
  readable_file OMBRIX_SIGN_PASSWORD_FILE
  # The first line, without its line end (LF or CR LF).
  IFS= read -r password <"$OMBRIX_SIGN_PASSWORD_FILE" || true
  password=${password%$'\r'}
  password_source="OMBRIX_SIGN_PASSWORD_FILE=$OMBRIX_SIGN_PASSWORD_FILE"
  [[ -n $password ]] ||
    die "OMBRIX_SIGN_PASSWORD_FILE names $OMBRIX_SIGN_PASSWORD_FILE, whose first line is empty"
fi
password_file=
if [[ -n $password ]]; then
  password_file=$work/password
  (umask 077 && printf '%s\n' "$password" >"$password_file")
fi
password=

sign_with=()  # osslsigncode's options naming the certificate and key
signer=       # the certificate's subject, for the summary

# What openssl is given as the password: an empty one when none is set, so
# that it never asks on the terminal.
passin=(-passin pass:)
readpass=()
if [[ -n $password_file ]]; then
  passin=(-passin "file:$password_file")
  readpass=(-readpass "$password_file")
fi
need_password="give its password in OMBRIX_SIGN_PASSWORD_FILE or OMBRIX_SIGN_PASSWORD"

if [[ -n $cert ]]; then
  readable_file OMBRIX_SIGN_CERT
  readable_file OMBRIX_SIGN_KEY
  cert_key=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) ||
    die "OMBRIX_SIGN_CERT names $cert, which holds no PEM certificate"
  grep -q -- '-----BEGIN .*PRIVATE KEY-----' "$key" ||
    die "OMBRIX_SIGN_KEY names $key, which holds no PEM private key"
  if ! key_key=$(openssl pkey -in "$key" "${passin[@]}" -pubout 2>/dev/null </dev/null); then
    if ! grep -q ENCRYPTED "$key"; then
      die "OMBRIX_SIGN_KEY names $key, which openssl cannot read as a private key"
    elif [[ -z $password_file ]]; then
      die "the private key in $key is encrypted: $need_password"
    else
      die "wrong password for the private key in $key (password from $password_source)"
    fi
  fi
  [[ $cert_key == "$key_key" ]] ||
    die "the private key in $key does not belong to the certificate in $cert"
  sign_with=(-certs "$cert" -key "$key")
  signer=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253)
elif [[ -n $pkcs12 ]]; then
  readable_file OMBRIX_SIGN_PKCS12
  # Files from older tools may need OpenSSL's legacy algorithms (RC2, ...).
  p12=(openssl pkcs12 -in "$pkcs12" "${passin[@]}")
  if ! errors=$("${p12[@]}" -noout 2>&1 </dev/null) && [[ $errors == *unsupported* ]]; then
    p12+=(-legacy)
  fi
  if ! errors=$("${p12[@]}" -noout 2>&1 </dev/null); then
    if [[ $errors != *"invalid password"* ]]; then
      die "OMBRIX_SIGN_PKCS12 names $pkcs12, which openssl cannot read as PKCS#12"
    elif [[ -z $password_file ]]; then
      die "$pkcs12 is protected by a password: $need_password"
    else
      die "wrong password for $pkcs12 (password from $password_source)"
    fi
  fi
  sign_with=(-pkcs12 "$pkcs12")
  signer=$("${p12[@]}" -nokeys -clcerts 2>/dev/null </dev/null |
    openssl x509 -noout -subject -nameopt RFC2253)
fi

# --- Build, sign, pack ----------------------------------------------------

if command -v git >/dev/null && git -C "$root" rev-parse --git-dir >/dev/null 2>&1 &&
  [[ -n $(git -C "$root" status --porcelain) ]]; then
  echo "note: the source tree has uncommitted changes; they are in this build" >&2
fi

build=$work/build
stage=$work/stage
mkdir "$stage"
echo "building $zip_name from clean..."
if ! "$root/scripts/clean-build.sh" "$root" "$build" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  die "the build failed (its last lines are above)"
fi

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

# Fixed order, time stamps and modes, and no extra fields: the archive's
# bytes depend on the files alone, not on the clock, the time zone or umask.
mkdir -p "$out_dir"
partial=$(mktemp "$out_dir/.$zip_name.XXXXXX")
/usr/bin/python3 - "$partial" "$stage" "${files[@]}" SHA256SUMS <<'EOF'
import sys
import zipfile

archive_path, stage, *names = sys.argv[1:]
with zipfile.ZipFile(archive_path, "w") as archive:
    for name in names:
        entry = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
        entry.create_system = 3  # Unix, so that the mode below is read
        entry.external_attr = 0o100644 << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        with open(f"{stage}/{name}", "rb") as file:
            archive.writestr(entry, file.read(), compresslevel=9)
EOF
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
