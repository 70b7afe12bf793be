#!/usr/bin/env bash
# Checks a release archive made by scripts/dist.sh:
#   verify-dist.sh ZIP [--ca CERT.pem]
# Unpacks it to a temporary folder and checks its entries, its checksums,
# the exe's signature (against CERT.pem, which a signed archive needs), the
# image's headers and resources, its identity as Windows reads it, and the
# notice it prints under Wine. Prints one line per check and a verdict;
# exits 0 only if every check passes (2 on a usage error).
#
# Uses the Windows build folder, $OMBRIX_BUILD_DIR (default: build/windows-x64
# in the source tree): its identity_check.exe, its Wine wrapper, and the
# product identity it was configured with.
set -euo pipefail

usage() {
  echo "usage: $0 ZIP [--ca CERT.pem]" >&2
  exit 2
}

zip=
ca=
while [[ $# -gt 0 ]]; do
  case $1 in
    --ca) [[ $# -ge 2 ]] || usage; ca=$2; shift 2 ;;
    -*) usage ;;
    *) [[ -z $zip ]] || usage; zip=$1; shift ;;
  esac
done
[[ -n $zip ]] || usage
if [[ ! -f $zip ]]; then
  echo "verify: $zip is not a file" >&2
  exit 2
elif [[ -n $ca && ! -f $ca ]]; then
  echo "verify: --ca $ca is not a file" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${OMBRIX_BUILD_DIR:-$root/build/windows-x64}
identity_check=$build/tests/windows/identity_check.exe
wine=$build/wine
entries=(ombrix_vpn_service.exe ombrix_vpn_service.pdb SHA256SUMS)
display_name=$(sed -n 's/^OMBRIX_DISPLAY_NAME=//p' \
  "$build/product-identity.env" 2>/dev/null) || true
if [[ -z $display_name ]]; then
  echo "verify: $build holds no configured Windows build (make build)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-verify.XXXXXX")
wine_started=
cleanup() {
  if [[ -n $wine_started ]]; then "$wine" --server -w || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

checks=0
failed=0
pass() {
  checks=$((checks + 1))
  echo "PASS $*"
}
fail() {
  checks=$((checks + 1))
  failed=$((failed + 1))
  echo "FAIL $*"
}
# Indents what a tool said under the line of its check.
details() {
  sed 's/^/     /' "$@"
}

unpacked=$work/unpacked
exe=$unpacked/ombrix_vpn_service.exe

# --- Entries --------------------------------------------------------------
if ! found=$(unzip -Z1 "$zip" 2>/dev/null); then
  fail "entries: $zip is not a zip archive"
elif [[ $found != "$(printf '%s\n' "${entries[@]}")" ]]; then
  fail "entries: expected ${entries[*]}, found $(echo "$found" | paste -sd ' ')"
else
  pass "entries: ${entries[*]}"
fi
unzip -qo "$zip" -d "$unpacked" >/dev/null 2>&1 || true

# --- Checksums ------------------------------------------------------------
sums=$unpacked/SHA256SUMS
if [[ ! -f $sums ]]; then
  fail "checksums: no SHA256SUMS"
elif [[ $(awk '{ print $2 }' "$sums") != "$(printf '%s\n' "${entries[@]:0:2}")" ]]; then
  fail "checksums: SHA256SUMS should list ${entries[*]:0:2}, lists" \
    "$(awk '{ print $2 }' "$sums" | paste -sd ' ')"
elif ! (cd "$unpacked" && sha256sum --strict --quiet -c SHA256SUMS) >"$work/sums.log" 2>&1; then
  fail "checksums: sha256sum -c SHA256SUMS"
  details "$work/sums.log"
else
  pass "checksums: sha256sum -c SHA256SUMS"
fi

# --- Signature ------------------------------------------------------------
# Signed means a non-empty certificate (security) directory in the image.
security_size=$(/usr/bin/python3 "$root/scripts/signature_size.py" "$exe" 2>/dev/null) ||
  security_size=unreadable
image=$exe  # what the image check reads: the exe without its signature
if [[ $security_size == unreadable ]]; then
  fail "signature: ombrix_vpn_service.exe is missing or not a PE image"
elif [[ $security_size == 0 && -n $ca ]]; then
  fail "signature: the exe is not signed, but --ca was given"
elif [[ $security_size == 0 ]]; then
  pass "signature: none (an unsigned archive)"
elif [[ -z $ca ]]; then
  fail "signature: the exe is signed; pass --ca CERT.pem to check the signature against its certificate"
else
  log=$work/signature.log
  if ! osslsigncode verify -in "$exe" -CAfile "$ca" >"$log" 2>&1 </dev/null; then
    fail "signature: does not verify against $ca"
    grep -iE 'error|fail|mismatch' "$log" | head -n 5 | details
  elif ! grep -q '^Message digest algorithm  *: SHA256' "$log"; then
    fail "signature: verifies against $ca, but its digest is not SHA-256"
  elif ! grep -qxF $'\t'"Text description: $display_name" "$log"; then
    fail "signature: verifies against $ca, but its description is not \"$display_name\""
  else
    pass "signature: verifies against $ca (SHA-256, \"$display_name\")"
  fi
fi
if [[ $security_size != 0 && $security_size != unreadable ]]; then
  image=$work/signature-removed.exe
  osslsigncode remove-signature -in "$exe" -out "$image" >/dev/null 2>&1 </dev/null ||
    image=
fi

# --- Image: headers, debug directory, imports, resources -------------------
what="image: headers and resources"
[[ $image == "$exe" ]] || what+=" of the exe without its signature"
if [[ -z $image ]]; then
  fail "$what: osslsigncode could not remove the signature"
elif /usr/bin/python3 "$root/tests/image/check_image.py" "$image" >"$work/image.log" 2>&1; then
  result=$(tail -n 1 "$work/image.log")
  pass "$what (${result#image: })"
else
  fail "$what"
  details "$work/image.log"
fi

# --- Under Wine: identity as Windows reads it, and the notice ---------------
if [[ ! -f $identity_check ]]; then
  fail "identity: no $identity_check (build it: make build)"
  fail "notice: not run, as Wine's prefix is that build's"
else
  wine_started=yes
  if "$wine" "$identity_check" "$exe" >"$work/identity.log" 2>&1 </dev/null; then
    result=$(tail -n 1 "$work/identity.log")
    pass "identity as Windows reads it (${result#identity: })"
  else
    fail "identity as Windows reads it"
    details "$work/identity.log"
  fi
  if /usr/bin/python3 "$root/tests/wine/notice_cases.py" "$wine" "$exe" \
    stderr-to-file >"$work/notice.log" 2>&1; then
    pass "notice: standard error is exactly the notice, standard output empty, exit status 1"
  else
    fail "notice"
    details "$work/notice.log"
  fi
fi

if [[ $failed -eq 0 ]]; then
  echo "verdict: PASS, all $checks checks passed for $zip"
else
  echo "verdict: FAIL, $failed of $checks checks failed for $zip"
  exit 1
fi
