#!/usr/bin/env bash
# The time signing takes in make dist, with the key as a file and in a
# software token (SoftHSM2, in a temporary folder): dist's own check of the
# settings (check_signing_settings, which logs in to the token once), then
# the exe's Authenticode signature and SHA256SUMS's CMS signature made as
# dist makes them. Prints one line for each way and step, with the median
# of RUNS runs in seconds:
#   signing.sh EXE
#   file check 0.031
#   file sign 0.190
#   token check ...
set -euo pipefail
exe=$1
root=$(cd "$(dirname "$0")/.." && pwd)
RUNS=5
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-bench-signing.XXXXXX")
trap 'rm -rf "$work"' EXIT

die() {
  echo "signing.sh: $*" >&2
  exit 1
}
warn() { :; }
# shellcheck source=release/dist/signing_settings.sh
source "$root/release/dist/signing_settings.sh"

# A key and a code-signing certificate for it, and a token holding the key.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
openssl req -x509 -key "$work/key.pem" -subj "/CN=Ombrix bench signer" -days 2 \
  -addext basicConstraints=CA:FALSE -addext "keyUsage=critical,digitalSignature" \
  -addext extendedKeyUsage=codeSigning -out "$work/cert.pem" 2>/dev/null
mkdir "$work/tokens"
printf '%s\n' "directories.tokendir = $work/tokens" objectstore.backend=file log.level=ERROR \
  >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
token_pin=bench-$(openssl rand -hex 8)
printf '%s\n' "$token_pin" >"$work/pin"
softhsm2-util --init-token --free --label bench --pin "$token_pin" --so-pin "so-$token_pin" >/dev/null
softhsm2-util --import "$work/key.pem" --token bench --label key --id 01 --pin "$token_pin" >/dev/null
printf 'sums\n' >"$work/SHA256SUMS"

# as NAME=value...: the signing settings of one way, as dist reads them.
as() {
  unset OMBRIX_SIGN_KEY OMBRIX_SIGN_PKCS11_MODULE OMBRIX_SIGN_PIN_FILE
  local setting
  for setting in "$@"; do
    printf -v "${setting%%=*}" '%s' "${setting#*=}"
  done
  OMBRIX_SIGN_CERT=$work/cert.pem

}

check() {
  password='' pin=''
  rm -rf "$work/check" && mkdir "$work/check"
  check_signing_settings "$work/check"
}

sign() {
  local -a passin_options cms_through=()
  mapfile -t passin_options < <(passin)
  local readpass=()
  [[ -z $password$pin ]] || readpass=(-readpass /dev/fd/3)
  with_password osslsigncode sign "${sign_with[@]}" "${readpass[@]}" -h sha256 -n bench \
    -time 1700000000 -in "$exe" -out "$work/signed.exe" >/dev/null 2>&1 </dev/null
  rm -f "$work/signed.exe"
  local cms=(openssl cms -sign -binary -noattr -nosmimecap -md sha256 -outform DER
    -in "$work/SHA256SUMS" -out "$work/SHA256SUMS.p7s" "${passin_options[@]}" -signer "$cert")
  if [[ -n $token_key ]]; then
    cms+=(-engine pkcs11 -keyform engine -inkey "$token_key")
    cms_through=(with_token)
  else
    cms+=(-inkey "$key")
  fi
  with_password "${cms_through[@]}" "${cms[@]}" >/dev/null 2>&1 </dev/null
}

# median STEP: the median time of RUNS runs of STEP, in seconds.
median() {
  local run start times=()
  for ((run = 0; run < RUNS; run++)); do
    start=$(date +%s%N)
    "$1" || die "$1 failed"
    times+=($(($(date +%s%N) - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$((RUNS / 2 + 1))p" |
    awk '{ printf "%.3f\n", $1 / 1e9 }'
}

for way in file token; do
  if [[ $way == file ]]; then
    as OMBRIX_SIGN_KEY="$work/key.pem"
  else
    as OMBRIX_SIGN_KEY="pkcs11:token=bench;object=key" \
      OMBRIX_SIGN_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so OMBRIX_SIGN_PIN_FILE="$work/pin"
  fi
  echo "$way check $(median check)"
  check
  echo "$way sign $(median sign)"
done
