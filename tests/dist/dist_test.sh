#!/usr/bin/env bash
# Tests of the release archive:
#   dist_test.sh [PATTERN...]
# runs the cases (the case_ functions below) whose names match a pattern,
# or all of them, and prints "PASS <case>" or "FAIL <case>" for each.
# Run by CTest in the Windows build, which sets OMBRIX_BUILD_DIR (its folder,
# for the checks under Wine) and OMBRIX_TEST_VERSION (the version the tests
# expect). Each case writes to a temporary folder of its own, removed at
# its end; the signing certificate is a throwaway one made there.
# shellcheck disable=SC2317 # the cases are called by name, from main
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
dist=$root/scripts/dist.sh
verify=$root/scripts/verify-dist.sh

# Settings from the caller's environment must not change what is tested.
unset OMBRIX_DIST_DIR OMBRIX_SIGN_CERT OMBRIX_SIGN_KEY OMBRIX_SIGN_PKCS12 \
  OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_PASSWORD OMBRIX_SIGN_URL \
  OMBRIX_SIGN_TIMESTAMP_URL

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Every openssl and osslsigncode that dist.sh starts writes its arguments
# and its environment to tools.log, where the password must not appear.
setup() {
  shims=$tmp/shims
  signer=$tmp/signer
  mkdir "$shims"
  local tool
  for tool in openssl osslsigncode; do
    cat >"$shims/$tool" <<EOF
#!/bin/sh
{ echo "$tool \$*"; env; } >>"$tmp/tools.log"
exec /usr/bin/$tool "\$@"
EOF
    chmod +x "$shims/$tool"
  done
}

# run_dist OUT_DIR [NAME=value...]: runs dist.sh with those settings; its
# output goes to $tmp/dist.log and its exit status to $status.
run_dist() {
  local out=$1
  shift
  status=0
  (
    export PATH="$shims:$PATH" OMBRIX_DIST_DIR="$out"
    for setting in "$@"; do
      export "${setting?}"
    done
    exec "$dist"
  ) >"$tmp/dist.log" 2>&1 || status=$?
}

show() {
  sed 's/^/  | /' "$@" >&2
}

expect_dist_passed() {
  if [[ $status -ne 0 ]]; then
    show "$tmp/dist.log"
    fail "dist.sh exited with status $status"
  fi
}

# the_zip OUT_DIR: the folder holds the archive and nothing else.
the_zip() {
  : "${OMBRIX_TEST_VERSION:?must name the product version}"
  local zip=$1/ombrix_vpn_service-$OMBRIX_TEST_VERSION-windows-x64.zip
  [[ -f $zip ]] || fail "no $zip; the folder holds: $(ls -A "$1" 2>&1)"
  [[ $(ls -A "$1") == "$(basename "$zip")" ]] ||
    fail "files beside the archive in $1: $(ls -A "$1")"
  echo "$zip"
}

expect_in_log() {
  grep -qF -- "$1" "$tmp/dist.log" || {
    show "$tmp/dist.log"
    fail "dist.sh did not print: $1"
  }
}

# run_verify ZIP [--ca CERT]: its output goes to $tmp/verify.log, its exit
# status to $status.
run_verify() {
  status=0
  "$verify" "$@" >"$tmp/verify.log" 2>&1 || status=$?
  show "$tmp/verify.log"
}

expect_password_absent() {
  local file
  for file in "$tmp/dist.log" "$tmp/tools.log" "$@"; do
    [[ -f $file ]] || continue
    if grep -qF -- "$password" "$file"; then
      fail "the password appears in $(basename "$file")"
    fi
  done
}

# A throwaway self-signed code-signing certificate with an encrypted key, and
# the same pair in a PKCS#12 file, all under the same password.
password=
make_signer() {
  mkdir "$signer"
  password=test-$(/usr/bin/openssl rand -hex 12)
  (umask 077 && printf '%s\n' "$password" >"$signer/password" &&
    cp "$signer/password" "$signer/password-again")
  /usr/bin/openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=Ombrix VPN test signer" \
    -addext extendedKeyUsage=codeSigning -passout "file:$signer/password" \
    -keyout "$signer/key.pem" -out "$signer/cert.pem" >/dev/null 2>&1
  # The same file for -passin and -passout would be read as two lines.
  /usr/bin/openssl pkcs12 -export -in "$signer/cert.pem" -inkey "$signer/key.pem" \
    -passin "file:$signer/password" -passout "file:$signer/password-again" \
    -out "$signer/signer.p12"
}

case_unsigned() {
  run_dist "$tmp/out"
  expect_dist_passed
  zip=$(the_zip "$tmp/out")
  expect_in_log "signed:  no"
  expect_in_log "sha256:  $(sha256sum "$zip" | cut -d ' ' -f 1)"
  run_verify "$zip"
  [[ $status -eq 0 ]] || fail "verify-dist.sh rejected the unsigned archive"
}

# signed WAY NAME=value...: a dist signed with those settings verifies.
signed() {
  run_dist "$tmp/out" "$@"
  expect_dist_passed
  expect_password_absent
  grep -q '^osslsigncode sign ' "$tmp/tools.log" || fail "osslsigncode sign was not run"
  zip=$(the_zip "$tmp/out")
  expect_in_log "signed:  yes, by CN=Ombrix VPN test signer"

  run_verify "$zip" --ca "$signer/cert.pem"
  [[ $status -eq 0 ]] || fail "verify-dist.sh --ca rejected the signed archive"
  grep -q '^PASS signature: verifies' "$tmp/verify.log" || fail "no signature check passed"
  expect_password_absent "$tmp/verify.log"

  run_verify "$zip"
  [[ $status -eq 1 ]] || fail "verify-dist.sh without --ca passed a signed archive"
  grep -q '^FAIL signature: .*pass --ca' "$tmp/verify.log" ||
    fail "verify-dist.sh without --ca did not say to pass --ca"
}

case_signed_pem() {
  make_signer
  signed OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password" OMBRIX_SIGN_URL=https://ombrix.example/
}

case_signed_pkcs12() {
  make_signer
  # Exported by the shell, never on a command line.
  signed OMBRIX_SIGN_PKCS12="$signer/signer.p12" OMBRIX_SIGN_PASSWORD="$password"
}

# rejects MESSAGE NAME=value...: dist.sh stops before building, with just
# that message, and leaves no archive.
rejects() {
  local message=$1
  shift
  run_dist "$tmp/out" "$@"
  [[ $status -ne 0 ]] || fail "dist.sh accepted: $*"
  [[ ! -e $tmp/out || -z $(ls -A "$tmp/out") ]] ||
    fail "dist.sh left files behind: $(ls -A "$tmp/out")"
  [[ $(cat "$tmp/dist.log") == "dist: $message" ]] || {
    show "$tmp/dist.log"
    fail "expected only the message: dist: $message"
  }
  expect_password_absent
}

case_rejects_missing_key() {
  make_signer
  rejects "OMBRIX_SIGN_KEY names $signer/absent.pem, which does not exist" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/absent.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password"
}

# Unreadable, in two ways that hold for root too (chmod 000 does not).
case_rejects_cert_is_directory() {
  make_signer
  mkdir "$signer/cert-folder.pem"
  rejects "OMBRIX_SIGN_CERT names $signer/cert-folder.pem, which is not a file" \
    OMBRIX_SIGN_CERT="$signer/cert-folder.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password"
}

case_rejects_cert_not_pem() {
  make_signer
  head -c 600 /dev/urandom >"$signer/garbage.pem"
  rejects "OMBRIX_SIGN_CERT names $signer/garbage.pem, which holds no PEM certificate" \
    OMBRIX_SIGN_CERT="$signer/garbage.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password"
}

case_rejects_cert_without_key() {
  make_signer
  rejects "OMBRIX_SIGN_CERT is set but OMBRIX_SIGN_KEY is not: set both, or neither" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_PASSWORD_FILE="$signer/password"
}

case_rejects_wrong_password_pem() {
  make_signer
  echo "not-$password" >"$signer/wrong-password"
  rejects "wrong password for the private key in $signer/key.pem (password from OMBRIX_SIGN_PASSWORD_FILE=$signer/wrong-password)" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/wrong-password"
}

case_rejects_wrong_password_pkcs12() {
  make_signer
  rejects "wrong password for $signer/signer.p12 (password from OMBRIX_SIGN_PASSWORD)" \
    OMBRIX_SIGN_PKCS12="$signer/signer.p12" OMBRIX_SIGN_PASSWORD="not-$password"
}

# Two builds of the same sources, from another folder, time zone and umask
# the second time, give the same bytes.
case_reproducible() {
  run_dist "$tmp/first"
  expect_dist_passed
  first=$(the_zip "$tmp/first")
  cd / || exit
  umask 077
  run_dist "$tmp/second" TZ=Pacific/Kiritimati
  expect_dist_passed
  second=$(the_zip "$tmp/second")
  cmp "$first" "$second" || fail "two archives of the same sources differ"
}

# Runs the cases that match the patterns given, or every case; each runs in
# a subshell of its own, with a fresh temporary folder.
main() {
  local names name pattern status=0 ran=0
  names=$(declare -F | sed -n 's/^declare -f case_//p' | tr _ -)
  for name in $names; do
    if [[ $# -gt 0 ]]; then
      local chosen=
      for pattern in "$@"; do
        # shellcheck disable=SC2053 # the pattern is meant to match
        [[ $name == $pattern ]] && chosen=yes
      done
      [[ -n $chosen ]] || continue
    fi
    ran=$((ran + 1))
    if (
      tmp=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-dist-test.XXXXXX")
      trap 'rm -rf "$tmp"' EXIT
      setup
      "case_${name//-/_}"
    ); then
      echo "PASS $name"
    else
      echo "FAIL $name"
      status=1
    fi
  done
  if [[ $ran -eq 0 ]]; then
    echo "usage: $0 [PATTERN...]; cases: $(echo "$names" | paste -sd ' ')" >&2
    exit 2
  fi
  exit "$status"
}

main "$@"
