#!/usr/bin/env bash
# Tests of the release archive and of its verification:
#   dist_test.sh [GROUP | CASE...]
# runs a group of cases (the groups are at the end), the cases (the case_
# functions below) named, or all of them, and prints "PASS <case>" or
# "FAIL <case>" for each.
# Run by CTest in the Windows build, which sets OMBRIX_BUILD_DIR (its folder,
# for verify and its checks under Wine) and OMBRIX_TEST_VERSION (the version
# the tests expect). Each case works in a temporary folder of its own,
# removed at its end: dist runs from a committed copy of the working tree
# there, and the certificates are throwaway ones made there.
# shellcheck disable=SC2317 # the cases are called by name, from main
# shellcheck disable=SC2030,SC2031 # each run's settings stay in its subshell
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# -B: nothing byte-compiled is written into the checkout.
python=(/usr/bin/python3 -B)
# What the tests expect of the program, from its one literal copy.
display_name=$("${python[@]}" -c 'import json, sys; print(json.load(open(sys.argv[1]))["display_name"])' \
  "$root/tests/expected.json")
# The release tools, as the package release of the checkout.
release_tool=(env PYTHONPATH="$root" /usr/bin/python3 -B -P -m)
verify=("${release_tool[@]}" release.verify)
build=${OMBRIX_BUILD_DIR:?must name the Windows build folder}

# Settings from the caller's environment must not change what is tested.
unset OMBRIX_DIST_DIR OMBRIX_DIST_UNCOMMITTED OMBRIX_SIGN_CERT OMBRIX_SIGN_KEY \
  OMBRIX_SIGN_PKCS12 OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_PASSWORD \
  OMBRIX_SIGN_URL OMBRIX_SIGN_TIMESTAMP_URL OMBRIX_SIGN_ALLOW_NO_EKU

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The working tree, committed in a copy of its own: dist builds releases
# from commits only. Every openssl and osslsigncode that dist.sh starts
# writes its arguments and its environment to tools.log, where the password
# must not appear.
setup() {
  checkout=$tmp/checkout
  shims=$tmp/shims
  signer=$tmp/signer
  mkdir -p "$checkout" "$shims" "$tmp/scratch"
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - -cf - | tar -C "$checkout" -xf -
  git -C "$checkout" init -q
  git -C "$checkout" add -A
  GIT_COMMITTER_DATE=2026-01-02T03:04:05Z git -C "$checkout" \
    -c user.name=test -c user.email=test@example.invalid \
    commit -q -m snapshot --date=2026-01-02T03:04:05Z
  dist=$checkout/release/dist.sh
  # The SBOM validator's packages are the checkout's own, not reinstalled.
  ln -s "$root/release/sbom_validator/node_modules" "$checkout/release/sbom_validator/node_modules"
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
# output goes to $tmp/dist.log and its exit status to $status. Its temporary
# files go to $tmp/scratch, where the password must never be found.
run_dist() {
  local out=$1
  shift
  status=0
  (
    export PATH="$shims:$PATH" OMBRIX_DIST_DIR="$out" TMPDIR=$tmp/scratch
    # As on most users' machines: Python may write byte code beside a script.
    unset PYTHONDONTWRITEBYTECODE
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

# the_zip OUT_DIR [SUFFIX]: the folder holds the archive, its .sha256 and
# the symbol store's archive.
the_zip() {
  : "${OMBRIX_TEST_VERSION:?must name the product version}"
  local zip=$1/ombrix_vpn_service-$OMBRIX_TEST_VERSION${2-}-windows-x64.zip
  [[ -f $zip ]] || fail "no $zip; the folder holds: $(ls -A "$1" 2>&1)"
  [[ $(find "$1" -mindepth 1 -maxdepth 1 -printf "%f\n" | LC_ALL=C sort) == "$(printf '%s\n' "$(basename "$zip")" \
    "$(basename "$zip").sha256" "$(basename "${zip%.zip}")-symbols.zip" | LC_ALL=C sort)" ]] ||
    fail "files beside the archive in $1: $(ls -A "$1")"
  (cd "$1" && sha256sum --quiet -c "$(basename "$zip").sha256") ||
    fail "$(basename "$zip").sha256 does not match the archive"
  echo "$zip"
}

expect_in_log() {
  grep -qF -- "$1" "$tmp/dist.log" || {
    show "$tmp/dist.log"
    fail "dist.sh did not print: $1"
  }
}

# expect_symbol_store ZIP: the symbol store beside ZIP holds the release's
# exe and PDB, byte for byte, under keys worked out here independently,
# and an empty pingme.txt at its root.
expect_symbol_store() {
  local zip=$1 store=$tmp/store release=$tmp/release keys pdbutil
  rm -rf "$store" "$release"
  unzip -q "${zip%.zip}-symbols.zip" -d "$store"
  unzip -q "$zip" -d "$release"
  pdbutil=$("${release_tool[@]}" release.build_env "$build/tools.env" OMBRIX_PDBUTIL)
  mapfile -t keys < <("${python[@]}" "$root/tests/dist/symbol_keys.py" "$pdbutil" \
    "$release/ombrix_vpn_service.exe" "$release/ombrix_vpn_service.pdb")
  [[ ${keys[1]} == "${keys[2]}" ]] ||
    fail "the exe names PDB key ${keys[1]}, the PDB is ${keys[2]}"
  local expected
  expected=$(printf '%s\n' "ombrix_vpn_service.exe/${keys[0]}/ombrix_vpn_service.exe" \
    "ombrix_vpn_service.pdb/${keys[2]}/ombrix_vpn_service.pdb" pingme.txt)
  [[ $(cd "$store" && find . -type f | sed 's|^\./||' | sort) == "$expected" ]] ||
    fail "the symbol store holds $(cd "$store" && find . -type f | paste -sd ' '), expected $expected"
  [[ ! -s $store/pingme.txt ]] || fail "the symbol store's pingme.txt is not empty"
  cmp "$store/ombrix_vpn_service.exe/${keys[0]}/ombrix_vpn_service.exe" \
    "$release/ombrix_vpn_service.exe" || fail "the symbol store's exe is not the release's"
  cmp "$store/ombrix_vpn_service.pdb/${keys[2]}/ombrix_vpn_service.pdb" \
    "$release/ombrix_vpn_service.pdb" || fail "the symbol store's PDB is not the release's"
}

# run_verify ARGUMENT...: its output goes to $tmp/verify.log, its exit
# status to $status. With $trace_verify set, every program it starts is
# listed in $tmp/verify.execs (strace slows Wine down a lot).
trace_verify=
run_verify() {
  local trace=()
  [[ -z $trace_verify ]] || trace=(strace -f -qq -e trace=execve -s 4096 -o "$tmp/verify.execs")
  status=0
  "${trace[@]}" "${verify[@]}" "$@" >"$tmp/verify.log" 2>&1 </dev/null || status=$?
  show "$tmp/verify.log"
}

# expect_nothing_run: the traced verify started no Windows program, no Wine
# and no sandbox for one (only the sandbox's own check, which runs none).
expect_nothing_run() {
  local started
  started=$(grep -E 'execve\("[^"]*wine|\.exe"|contained_run\.sh", \[[^]]*"--read"' "$tmp/verify.execs" |
    head -n 3 | cut -c1-200 || true)
  [[ -z $started ]] || fail "verify ran a program from the archive: $started"
}

# expect_verify STATUS TEXT ARGUMENT...: verify ends with STATUS and says TEXT.
expect_verify() {
  local expected=$1 text=$2
  shift 2
  run_verify "$@"
  [[ $status -eq $expected ]] || fail "verify exited with $status, not $expected: $*"
  grep -qF -- "$text" "$tmp/verify.log" || fail "verify did not say: $text"
}

expect_password_absent() {
  local found
  found=$(grep -rlF -- "$password" "$tmp/dist.log" "$tmp/tools.log" \
    "$tmp/scratch" "$tmp/out" "$@" 2>/dev/null || true)
  [[ -z $found ]] || fail "the password appears in: $found"
}

# What a code-signing certificate says of itself: an end entity, for
# signatures, for code.
code_signing=(basicConstraints=CA:FALSE "keyUsage=critical,digitalSignature"
  extendedKeyUsage=codeSigning)

# A throwaway code-signing certificate (valid for two days from now) for an
# encrypted key, issued by a throwaway CA ($tmp/ca/cert.pem), and the same
# pair in a PKCS#12 file, all under the same password.
password=
make_signer() {
  mkdir -p "$signer"
  password=test-$(/usr/bin/openssl rand -hex 12)
  (umask 077 && printf '%s\n' "$password" >"$signer/password" &&
    cp "$signer/password" "$signer/password-again")
  /usr/bin/openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc \
    -pass "file:$signer/password" -out "$signer/key.pem" 2>/dev/null
  issued cert "$(date -u +%Y%m%d%H%M%SZ)" "$(date -u -d '+2 days' +%Y%m%d%H%M%SZ)" \
    "${code_signing[@]}"
  # The same file for -passin and -passout would be read as two lines.
  /usr/bin/openssl pkcs12 -export -in "$signer/cert.pem" -inkey "$signer/key.pem" \
    -passin "file:$signer/password" -passout "file:$signer/password-again" \
    -out "$signer/signer.p12"
}

# issued NAME START END EXTENSION...: a certificate for the signer's key,
# issued by the throwaway CA, valid from START to END (as YYYYMMDDHHMMSSZ)
# and with the X.509 extensions given (as openssl's configuration writes
# them).
issued() {
  local name=$1 start=$2 end=$3 ca=$tmp/ca
  shift 3
  if [[ ! -d $ca ]]; then
    mkdir -p "$ca/new"
    : >"$ca/index"
    echo 01 >"$ca/serial"
    printf '%s\n' '[ca]' 'default_ca = test' '[test]' "database = $ca/index" \
      "new_certs_dir = $ca/new" "serial = $ca/serial" 'default_md = sha256' \
      'policy = anything' 'unique_subject = no' '[anything]' \
      'commonName = supplied' >"$ca/config"
    /usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 3650 \
      -subj "/CN=Ombrix test CA" -keyout "$ca/key.pem" -out "$ca/cert.pem" 2>/dev/null
  fi
  /usr/bin/openssl req -new -key "$signer/key.pem" -passin "file:$signer/password" \
    -subj "/CN=Ombrix VPN test signer" -out "$ca/$name.csr"
  /usr/bin/openssl ca -batch -notext -config "$ca/config" -cert "$ca/cert.pem" \
    -keyfile "$ca/key.pem" -in "$ca/$name.csr" -out "$signer/$name.pem" \
    -startdate "$start" -enddate "$end" \
    -extfile <(printf '%s\n' "$@") >/dev/null 2>&1
}

# signing_time EXE: when its signature says it was made, in seconds since
# 1970.
signing_time() {
  osslsigncode extract-signature -in "$1" -out "$tmp/signature.der" >/dev/null
  date -u -d "$(openssl pkcs7 -inform DER -in "$tmp/signature.der" -print |
    sed -n '/signingTime/,/UTCTIME/s/.*UTCTIME://p')" +%s
}

# --- Archives made and verified ---------------------------------------------

# Into a folder whose name has a backslash and a line break (which
# sha256sum escapes when it names a file), where links to a file and to a
# folder elsewhere wait at the names of the outputs: each is replaced, and
# what it pointed to is left alone.
case_unsigned() {
  local out=$tmp/out\\$'\n'dir name
  local -A planted=(
    [ombrix_vpn_service-$OMBRIX_TEST_VERSION-windows-x64.zip]=$tmp/elsewhere/file
    [ombrix_vpn_service-$OMBRIX_TEST_VERSION-windows-x64.zip.sha256]=$tmp/elsewhere/file
    [ombrix_vpn_service-$OMBRIX_TEST_VERSION-windows-x64-symbols.zip]=$tmp/elsewhere)
  mkdir -p "$out" "$tmp/elsewhere"
  echo untouched >"$tmp/elsewhere/file"
  for name in "${!planted[@]}"; do
    ln -s "${planted[$name]}" "$out/$name"
  done
  run_dist "$out"
  expect_dist_passed
  zip=$(the_zip "$out")
  for name in "${!planted[@]}"; do
    [[ -f $out/$name && ! -L $out/$name ]] || fail "$name is not a file of its own"
  done
  [[ $(ls -A "$tmp/elsewhere") == file && $(cat "$tmp/elsewhere/file") == untouched ]] ||
    fail "dist wrote through a link: $(ls -A "$tmp/elsewhere")"
  expect_in_log "signed:  no"
  expect_in_log "sha256:  $(sha256sum <"$zip" | cut -d ' ' -f 1) "
  expect_symbol_store "$zip"
  # The hash a release publishes, as dist wrote it; the symbols zip beside
  # it; the commit the SBOM names, built again.
  expect_verify 0 "PASS symbols: ombrix_vpn_service-$OMBRIX_TEST_VERSION-windows-x64-symbols.zip is the store" "$zip" \
    --expect-sha256 "$(cut -d ' ' -f 1 "$zip.sha256")" --rebuild --repo "$checkout"
  expect_in_verify_log "verdict: PASS, all 11 checks passed for $zip: the published hash, canonical archive, checksums, PDB, SBOM, unsigned, image, symbols, rebuild of $(git -C "$checkout" rev-parse HEAD) identical, runtime"
  expect_verify 1 "the exe is not signed, but a signature is required" \
    "$zip" --require-signed
  # Without a published hash or a rebuild, the verdict says what that
  # leaves unproved.
  expect_verify 0 "no published hash given, not rebuilt" "$zip"
  expect_in_verify_log "note: this proves the archive consistent with itself, not where it came from"
  # A symbols zip of the release's exe and another build's PDB.
  mkdir "$tmp/other"
  unzip -q "$zip" ombrix_vpn_service.exe -d "$tmp/other"
  cp "$build/bench/empty_program.pdb" "$tmp/other/ombrix_vpn_service.pdb"
  "${release_tool[@]}" release.symbol_store "$tmp/other-symbols.zip" \
    "$tmp/other/ombrix_vpn_service.exe" "$tmp/other/ombrix_vpn_service.pdb"
  expect_verify 1 "FAIL symbols: other-symbols.zip: holds another PDB than the release's" \
    "$zip" --symbols "$tmp/other-symbols.zip"
}

expect_in_verify_log() {
  grep -qF -- "$1" "$tmp/verify.log" || fail "verify did not say: $1"
}

# signed NAME=value...: a dist signed with those settings verifies.
signed() {
  run_dist "$tmp/out" "$@"
  expect_dist_passed
  expect_password_absent
  grep -q '^osslsigncode sign ' "$tmp/tools.log" || fail "osslsigncode sign was not run"
  zip=$(the_zip "$tmp/out")
  expect_in_log "signed:  yes, by CN=Ombrix VPN test signer"
  expect_in_log "expires within 30 days"
  expect_in_log "no time stamp: the signature stops verifying when the certificate expires"
  expect_symbol_store "$zip"
  # The commit is older than the certificate, which could not have signed
  # before it started.
  mkdir "$tmp/signed"
  unzip -q "$zip" ombrix_vpn_service.exe -d "$tmp/signed"
  local signed_at not_before
  signed_at=$(signing_time "$tmp/signed/ombrix_vpn_service.exe")
  not_before=$(date -d "$(openssl x509 -in "$signer/cert.pem" -noout -startdate | cut -d= -f2)" +%s)
  [[ $signed_at -eq $not_before ]] ||
    fail "signed at $signed_at, not at the certificate's start $not_before (the commit is older)"

  local fingerprint
  fingerprint=$(openssl x509 -in "$signer/cert.pem" -noout -fingerprint -sha256 | cut -d= -f2)
  expect_verify 0 "PASS signature: by CN=Ombrix VPN test signer" "$zip" --ca "$tmp/ca/cert.pem" \
    --signer-sha256 "$fingerprint"
  expect_in_verify_log "SHA256SUMS.p7s by the same signer"
  expect_password_absent "$tmp/verify.log"
  expect_verify 1 "pass --ca" "$zip"
  expect_verify 1 "not the pinned signer" "$zip" --ca "$tmp/ca/cert.pem" \
    --signer-sha256 "$(printf '0%.0s' {1..64})"
  # The exe's signature kept, the rest rewritten, the checksums made anew:
  # SHA256SUMS.p7s no longer holds.
  mkdir "$tmp/rewritten"
  unzip -q "$zip" -d "$tmp/rewritten"
  echo " " >>"$tmp/rewritten/ombrix_vpn_service.cdx.json"
  (cd "$tmp/rewritten" && sha256sum "${release_files[@]}" >SHA256SUMS)
  "${release_tool[@]}" release.pack_zip "$tmp/rewritten.zip" "$tmp/rewritten" \
    "${release_files[@]}" SHA256SUMS SHA256SUMS.p7s
  expect_verify 1 "FAIL signature: the detached signature's signature does not verify" \
    "$tmp/rewritten.zip" --ca "$tmp/ca/cert.pem"
}

case_signed_pem() {
  make_signer
  signed OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password" OMBRIX_SIGN_URL=https://ombrix.example/
  # The unsigned rebuild of the commit is the signed exe, as signed.
  expect_verify 0 "PASS rebuild: $(git -C "$checkout" rev-parse HEAD) built again gives the same exe (as signed)" \
    "$zip" --ca "$tmp/ca/cert.pem" --rebuild --repo "$checkout"
}

# Time-stamped by a throwaway TSA on 127.0.0.1: verify reports the time and
# the TSA when given the TSA's CA, and asks for it when not.
case_signed_timestamped() {
  make_signer
  local tsa=$tmp/tsa url=
  mkdir "$tsa"
  /usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Ombrix test TSA root" \
    -keyout "$tsa/ca.key" -out "$tsa/ca.pem" 2>/dev/null
  /usr/bin/openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Ombrix test TSA" \
    -keyout "$tsa/tsa.key" -out "$tsa/tsa.csr" 2>/dev/null
  /usr/bin/openssl x509 -req -in "$tsa/tsa.csr" -CA "$tsa/ca.pem" -CAkey "$tsa/ca.key" \
    -set_serial 2 -days 2 -out "$tsa/tsa.pem" -extfile <(printf '%s\n' basicConstraints=CA:FALSE \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=critical,timeStamping") 2>/dev/null
  echo 01 >"$tsa/serial"
  printf '%s\n' '[tsa]' 'default_tsa = test' '[test]' "serial = $tsa/serial" \
    "signer_cert = $tsa/tsa.pem" "signer_key = $tsa/tsa.key" 'signer_digest = sha256' \
    'default_policy = 1.2.3.4.1' 'digests = sha256' 'accuracy = secs:1' \
    'ess_cert_id_alg = sha256' >"$tsa/tsa.cnf"
  "${python[@]}" "$root/tests/release/tsa_server.py" "$tsa/tsa.cnf" >"$tsa/url" &
  # (the case's subshell ends with it)
  tsa_server=$!
  trap 'kill "$tsa_server" 2>/dev/null; rm -rf "$tmp"' EXIT
  until [[ -n $url ]]; do
    sleep 0.1
    url=$(cat "$tsa/url")
  done
  run_dist "$tmp/out" OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password" OMBRIX_SIGN_TIMESTAMP_URL="$url"
  expect_dist_passed
  ! grep -q "no time stamp" "$tmp/dist.log" || fail "dist said a time-stamped release has none"
  zip=$(the_zip "$tmp/out")
  expect_verify 0 "PASS time stamp: by CN=Ombrix test TSA at" "$zip" --ca "$tmp/ca/cert.pem" \
    --tsa-ca "$tsa/ca.pem" --require-timestamp
  expect_verify 1 "--tsa-ca" "$zip" --ca "$tmp/ca/cert.pem"
}

case_signed_pkcs12() {
  make_signer
  # Exported by the shell, never on a command line.
  signed OMBRIX_SIGN_PKCS12="$signer/signer.p12" OMBRIX_SIGN_PASSWORD="$password"
}

# --- Settings refused before anything is built --------------------------------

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
  if [[ -n $password ]]; then expect_password_absent; fi
}

case_rejects_missing_key() {
  make_signer
  rejects "OMBRIX_SIGN_KEY names a file that does not exist" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/absent.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password"
}

# Unreadable, in two ways that hold for root too (chmod 000 does not).
case_rejects_cert_is_directory() {
  make_signer
  mkdir "$signer/cert-folder.pem"
  rejects "OMBRIX_SIGN_CERT names something that is not a regular file" \
    OMBRIX_SIGN_CERT="$signer/cert-folder.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password"
}

case_rejects_cert_not_pem() {
  make_signer
  head -c 600 /dev/urandom >"$signer/garbage.pem"
  rejects "OMBRIX_SIGN_CERT names a file that holds no PEM certificate" \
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
  rejects "wrong password for the private key in OMBRIX_SIGN_KEY (password from OMBRIX_SIGN_PASSWORD_FILE)" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/wrong-password"
}

case_rejects_wrong_password_pkcs12() {
  make_signer
  rejects "wrong password for the PKCS#12 file in OMBRIX_SIGN_PKCS12 (password from OMBRIX_SIGN_PASSWORD)" \
    OMBRIX_SIGN_PKCS12="$signer/signer.p12" OMBRIX_SIGN_PASSWORD="not-$password"
}

# The tools would read the password up to the line break: refused first.
case_rejects_password_with_newline() {
  make_signer
  rejects "OMBRIX_SIGN_PASSWORD holds a line break, which the signing tools would cut it at" \
    OMBRIX_SIGN_PKCS12="$signer/signer.p12" OMBRIX_SIGN_PASSWORD="$password"$'\n'"rest"
}

# rejects_certificate MESSAGE START END EXTENSION...: a certificate issued
# so, for the signer's key, is refused with MESSAGE.
rejects_certificate() {
  local message=$1
  shift
  issued refused "$@"
  rejects "$message" OMBRIX_SIGN_CERT="$signer/refused.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password"
}

# Certificates that may not sign the release, one a row.
case_rejects_certificates() {
  make_signer
  local always=20250101000000Z forever=20990101000000Z
  rejects_certificate "the certificate in OMBRIX_SIGN_CERT has expired: notAfter=Jan  1 00:00:00 2021 GMT" \
    20200101000000Z 20210101000000Z "${code_signing[@]}"
  rejects_certificate "the certificate in OMBRIX_SIGN_CERT is not valid yet: it starts on Jan  1 00:00:00 2099 GMT" \
    20990101000000Z 20991231000000Z "${code_signing[@]}"
  rejects_certificate "the certificate in OMBRIX_SIGN_CERT is not for code signing: its extended key usage is TLS Web Server Authentication" \
    "$always" "$forever" basicConstraints=CA:FALSE keyUsage=digitalSignature extendedKeyUsage=serverAuth
  rejects_certificate "the certificate in OMBRIX_SIGN_CERT may not make signatures: its key usage is Key Encipherment, without Digital Signature" \
    "$always" "$forever" basicConstraints=CA:FALSE keyUsage=keyEncipherment extendedKeyUsage=codeSigning
  rejects_certificate "the certificate in OMBRIX_SIGN_CERT may not make signatures: its key usage is not given, without Digital Signature" \
    "$always" "$forever" basicConstraints=CA:FALSE extendedKeyUsage=codeSigning
  rejects_certificate "the certificate in OMBRIX_SIGN_CERT is a certificate authority's (CA:TRUE): sign with an end-entity code-signing certificate" \
    "$always" "$forever" "basicConstraints=critical,CA:TRUE" "keyUsage=digitalSignature,keyCertSign" extendedKeyUsage=codeSigning
  # The CA's own certificate and key.
  rejects "the certificate in OMBRIX_SIGN_CERT is a certificate authority's (CA:TRUE): sign with an end-entity code-signing certificate" \
    OMBRIX_SIGN_CERT="$tmp/ca/cert.pem" OMBRIX_SIGN_KEY="$tmp/ca/key.pem"
  # No extended key usage: refused, unless asked for.
  local no_eku="the certificate in OMBRIX_SIGN_CERT names no extended key usage"
  rejects_certificate "$no_eku; a code-signing certificate names Code Signing (OMBRIX_SIGN_ALLOW_NO_EKU=1 accepts it)" \
    "$always" "$forever" basicConstraints=CA:FALSE keyUsage=digitalSignature
  # (the unwritable output folder stops it just after)
  run_dist /proc/self OMBRIX_SIGN_CERT="$signer/refused.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password" OMBRIX_SIGN_ALLOW_NO_EKU=1
  [[ $(cat "$tmp/dist.log") == "dist: warning: $no_eku; accepted, as OMBRIX_SIGN_ALLOW_NO_EKU=1 asks"$'\n'"dist: cannot write to the output folder /proc/self (OMBRIX_DIST_DIR)" ]] || {
    show "$tmp/dist.log"
    fail "OMBRIX_SIGN_ALLOW_NO_EKU=1 did not accept a certificate without extended key usage"
  }
}

# Only a regular file is a signing file: /dev/stdin, even on a file and
# behind a link of its own, would be read before the build and be something
# else after it.
case_rejects_stdin_as_certificate() {
  make_signer
  ln -s /dev/stdin "$signer/stdin.pem"
  local cert
  for cert in /dev/stdin "$signer/stdin.pem"; do
    rejects "OMBRIX_SIGN_CERT names something that is not a regular file" \
      OMBRIX_SIGN_CERT="$cert" OMBRIX_SIGN_KEY="$signer/key.pem" \
      OMBRIX_SIGN_PASSWORD_FILE="$signer/password" <"$signer/cert.pem"
  done
}

# A password put in the file's setting by mistake is not shown (rejects
# looks for it in everything dist wrote).
case_rejects_password_as_password_file() {
  make_signer
  rejects "OMBRIX_SIGN_PASSWORD_FILE names a file that does not exist" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$password"
}

case_rejects_chain_out_of_order() {
  make_signer
  issued leaf 20250101000000Z 20990101000000Z "${code_signing[@]}"
  # The signer's certificate, then one that did not issue it.
  cat "$signer/leaf.pem" "$signer/cert.pem" >"$signer/chain.pem"
  rejects "the certificates in OMBRIX_SIGN_CERT are out of order: certificate 2 did not issue certificate 1 (the signer's comes first, then each issuer)" \
    OMBRIX_SIGN_CERT="$signer/chain.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password"
}

case_rejects_output_folder_is_a_file() {
  : >"$tmp/a-file"
  run_dist "$tmp/a-file/dist"
  [[ $status -ne 0 && $(cat "$tmp/dist.log") == "dist: cannot make the output folder $tmp/a-file/dist (OMBRIX_DIST_DIR): Not a directory" ]] || {
    show "$tmp/dist.log"
    fail "dist.sh did not refuse an output folder inside a file"
  }
}

# Not writable even for root.
case_rejects_output_folder_not_writable() {
  run_dist /proc/self
  [[ $status -ne 0 && $(cat "$tmp/dist.log") == "dist: cannot write to the output folder /proc/self (OMBRIX_DIST_DIR)" ]] || {
    show "$tmp/dist.log"
    fail "dist.sh did not refuse an output folder it cannot write"
  }
}

# A release-named archive comes from a commit only.
case_rejects_uncommitted_changes() {
  echo "// changed" >>"$checkout/src/main.cpp"
  : >"$checkout/new file.txt"
  rejects "the source tree has uncommitted changes (src/main.cpp, \"new file.txt\"): commit them, or set OMBRIX_DIST_UNCOMMITTED=1 for an archive named as uncommitted"
  run_dist "$tmp/out" OMBRIX_DIST_UNCOMMITTED=1
  expect_dist_passed
  the_zip "$tmp/out" -uncommitted >/dev/null
}

# An unsigned run does not silently replace a signed archive.
case_rejects_unsigned_over_signed() {
  make_signer
  run_dist "$tmp/out" OMBRIX_SIGN_PKCS12="$signer/signer.p12" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password"
  expect_dist_passed
  zip=$(the_zip "$tmp/out")
  cp "$zip" "$tmp/signed.zip"
  run_dist "$tmp/out"
  if [[ $status -eq 0 ]] || ! grep -qF "is signed and this run is not" "$tmp/dist.log"; then
    show "$tmp/dist.log"
    fail "an unsigned run replaced a signed archive without a word"
  fi
  cmp -s "$zip" "$tmp/signed.zip" || fail "the signed archive was changed"
}

# --- The secret ---------------------------------------------------------------

# No program that dist starts sees the password in its arguments or its
# environment, nor any signing setting (the files' names) in its
# environment: only dist.sh's own start holds them (strace starting it,
# and env looking for bash on PATH), until it starts itself again without
# them. No file holds the password.
case_password_reaches_no_program() {
  make_signer
  status=0
  (
    export PATH="$shims:$PATH" OMBRIX_DIST_DIR="$tmp/out" TMPDIR=$tmp/scratch \
      OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
      OMBRIX_SIGN_PASSWORD="$password"
    exec strace -f -qq -e trace=execve -v -s 100000 -o "$tmp/execs" "$dist"
  ) >"$tmp/dist.log" 2>&1 || status=$?
  expect_dist_passed
  [[ $(grep -c 'execve(' "$tmp/execs") -gt 50 ]] || fail "strace saw too few programs"
  local again leaks
  again=$(grep -n -m 1 -F OMBRIX_DIST_SIGNING_ON_FD=9 "$tmp/execs" | cut -d: -f1)
  [[ -n $again ]] || fail "dist.sh did not start itself again"
  leaks=$(head -n $((again - 1)) "$tmp/execs" | grep -vF -- "\"$dist\"]" | cut -c1-160 || true)
  [[ -z $leaks ]] || fail "programs started before dist.sh started again: $leaks"
  leaks=$(tail -n +"$again" "$tmp/execs" | grep -F -e "$password" -e OMBRIX_SIGN_ | cut -c1-160 || true)
  [[ -z $leaks ]] || fail "programs started with the password or a signing setting: $leaks"
  grep -q '^osslsigncode sign ' "$tmp/tools.log" || fail "osslsigncode sign was not run"
  ! grep -q OMBRIX_SIGN_ "$tmp/tools.log" || fail "the signing tools got a signing setting"
  expect_password_absent
}

# While it builds, neither dist.sh nor any program of its session holds
# the password or a signing setting in its environment; killed then, dist
# leaves no file with the password.
case_password_left_nowhere_when_killed() {
  make_signer
  (
    export PATH="$shims:$PATH" OMBRIX_DIST_DIR="$tmp/out" TMPDIR=$tmp/scratch \
      OMBRIX_SIGN_PKCS12="$signer/signer.p12" OMBRIX_SIGN_PASSWORD="$password"
    exec setsid "$dist"
  ) >"$tmp/dist.log" 2>&1 &
  local dist_pid=$! waited=0 member held=
  until grep -q "building from clean" "$tmp/dist.log"; do
    sleep 0.2
    waited=$((waited + 1))
    [[ $waited -lt 300 ]] || fail "dist.sh never started its build"
  done
  sleep 1
  [[ $(tr '\0' ' ' <"/proc/$dist_pid/cmdline") == *"$dist "* ]] ||
    fail "process $dist_pid is not dist.sh: $(tr '\0' ' ' <"/proc/$dist_pid/cmdline")"
  for member in $(ps -o pid= -s "$dist_pid"); do
    if tr '\0' '\n' <"/proc/$member/environ" 2>/dev/null |
      grep -qF -e "$password" -e OMBRIX_SIGN_; then
      held+=" $member ($(tr '\0' ' ' <"/proc/$member/cmdline" | cut -c1-80))"
    fi
  done
  [[ -z $held ]] || fail "processes whose environment holds the signing settings:$held"
  kill -KILL -- "-$dist_pid" 2>/dev/null || kill -KILL "$dist_pid"
  wait "$dist_pid" 2>/dev/null || true
  [[ -n $(ls -A "$tmp/scratch") ]] || fail "the killed run left nothing to look in"
  expect_password_absent
}

# --- Reproducible ---------------------------------------------------------------

# Two builds of the same commit, from another folder, time zone and umask
# the second time, give the same bytes: unsigned, and signed with RSA and
# no time-stamp server (the signing time is the commit's).
case_reproducible() {
  run_dist "$tmp/first"
  expect_dist_passed
  first=$(the_zip "$tmp/first")
  # The second time with a changed source that the index hides, and the
  # caller's compilers, flags and settings: the release is the commit's.
  echo "// not the commit's" >>"$checkout/src/main.cpp"
  git -C "$checkout" update-index --skip-worktree src/main.cpp
  printf '%s\n' '__attribute__((used)) static const char injected[] = "injected";' >"$tmp/evil.h"
  (cd / && umask 077 && run_dist "$tmp/second" TZ=Pacific/Kiritimati \
    CXXFLAGS="-include $tmp/evil.h" CFLAGS="-include $tmp/evil.h" LDFLAGS=-s \
    CC=/bin/false CXX=/bin/false CMAKE_BUILD_TYPE=Debug LIBRARY_PATH="$tmp" \
    OMBRIX_WINEPREFIX="$tmp/prefix" && expect_dist_passed)
  cmp "$first" "$(the_zip "$tmp/second")" || fail "two archives of the same commit differ"
  # Two runs in one checkout left it as git sees it, and wrote no byte code
  # into it (which git would ignore).
  [[ -z $(git -C "$checkout" status --porcelain) ]] ||
    fail "dist left changes in the checkout: $(git -C "$checkout" status --porcelain | paste -sd ' ')"
  [[ -z $(find "$checkout" -name __pycache__) ]] ||
    fail "dist wrote byte code into the checkout: $(find "$checkout" -name __pycache__)"
}

case_reproducible_signed() {
  make_signer
  local setting
  for setting in first second; do
    run_dist "$tmp/$setting" OMBRIX_SIGN_CERT="$signer/cert.pem" \
      OMBRIX_SIGN_KEY="$signer/key.pem" OMBRIX_SIGN_PASSWORD_FILE="$signer/password"
    expect_dist_passed
    sleep 1  # a signing time from the clock would differ now
  done
  cmp "$(the_zip "$tmp/first")" "$(the_zip "$tmp/second")" ||
    fail "two RSA-signed archives of the same commit differ"
}

# --- Verify refuses what it cannot prove -----------------------------------------

release_files=(ombrix_vpn_service.exe ombrix_vpn_service.pdb
  ombrix_vpn_service.cdx.json THIRD-PARTY-NOTICES.txt)

# forge NAME EXE PDB: an archive of those files, consistent with itself: the
# genuine SBOM made to name EXE, the genuine notices, and checksums that
# match them all.
forge() {
  local name=$1 folder=$tmp/forge-$1
  mkdir -p "$folder"
  cp "$tmp/genuine/ombrix_vpn_service.cdx.json" "$tmp/genuine/THIRD-PARTY-NOTICES.txt" "$folder/"
  cp "$2" "$folder/ombrix_vpn_service.exe"
  cp "$3" "$folder/ombrix_vpn_service.pdb"
  "${python[@]}" "$root/tests/dist/sbom_for.py" "$folder/ombrix_vpn_service.cdx.json" \
    "$folder/ombrix_vpn_service.exe"
  (cd "$folder" && sha256sum "${release_files[@]}" >SHA256SUMS)
  "${release_tool[@]}" release.pack_zip "$tmp/$name.zip" "$folder" \
    "${release_files[@]}" SHA256SUMS
  echo "$tmp/$name.zip"
}

# The genuine files, from an archive dist made.
genuine() {
  run_dist "$tmp/out"
  expect_dist_passed
  genuine_zip=$(the_zip "$tmp/out")
  mkdir -p "$tmp/genuine"
  unzip -q "$genuine_zip" -d "$tmp/genuine"
}

case_verify_refuses_forgeries() {
  genuine
  local files=$tmp/genuine

  # An entry that is a symbolic link to a file outside the archive.
  "${python[@]}" "$root/tests/dist/symlink_zip.py" "$tmp/symlink.zip" /etc/passwd "$files"
  expect_verify 1 '"ombrix_vpn_service.exe" is a symbolic link' "$tmp/symlink.zip"

  # A PDB that is not the exe's, with checksums to match.
  head -c 155648 /dev/urandom >"$tmp/random.pdb"
  expect_verify 1 "FAIL PDB: ombrix_vpn_service.pdb is not a readable PDB" \
    "$(forge random-pdb "$files/ombrix_vpn_service.exe" "$tmp/random.pdb")"
  expect_verify 1 "FAIL PDB: ombrix_vpn_service.pdb is not the exe's" \
    "$(forge other-pdb "$files/ombrix_vpn_service.exe" "$build/bench/empty_program.pdb")"

  # An SBOM that describes another exe, with checksums to match.
  forge other-sbom "$files/ombrix_vpn_service.exe" "$files/ombrix_vpn_service.pdb" >/dev/null
  sed -i 's/"content": *"[0-9a-f]\{64\}"/"content": "'"$(printf '0%.0s' {1..64})"'"/' \
    "$tmp/forge-other-sbom/ombrix_vpn_service.cdx.json"
  (cd "$tmp/forge-other-sbom" && sha256sum "${release_files[@]}" >SHA256SUMS)
  "${release_tool[@]}" release.pack_zip "$tmp/other-sbom.zip" "$tmp/forge-other-sbom" \
    "${release_files[@]}" SHA256SUMS
  expect_verify 1 "FAIL SBOM: ombrix_vpn_service.cdx.json describes another exe" \
    "$tmp/other-sbom.zip"

  # A foreign program with consistent checksums is never run: verify
  # starts neither it nor Wine, and no check of a run is reported.
  trace_verify=yes
  expect_verify 1 "nothing from it was run" \
    "$(forge foreign "$build/tests/windows/marker_writer.exe" "$files/ombrix_vpn_service.pdb")"
  trace_verify=
  expect_nothing_run
  ! grep -q "identity as Windows" "$tmp/verify.log" || fail "verify went on to run checks"

  # A second archive before the real one: another tool would unpack the
  # first.
  cat "$genuine_zip" "$genuine_zip" >"$tmp/prepended.zip"
  expect_verify 1 "not as the release's packer writes these entries" "$tmp/prepended.zip"

  # Too large to be a release: refused by its size, before it is read.
  truncate -s 300M "$tmp/huge.zip"
  expect_verify 1 "FAIL archive:" "$tmp/huge.zip"

  # An archive consistent with itself but not the one published.
  cp "$genuine_zip" "$tmp/repacked.zip"
  (cd "$files" && zip -q -0 -X "$tmp/repacked.zip" SHA256SUMS)
  expect_verify 1 "FAIL archive: its SHA-256 is" "$tmp/repacked.zip" \
    --expect-sha256 "$(cut -d ' ' -f 1 "$genuine_zip.sha256")"

  # An encrypted entry, on a terminal where a password prompt would hang.
  (cd "$files" && zip -q -P secret "$tmp/encrypted.zip" "${release_files[@]}" SHA256SUMS)
  status=0
  timeout 60 script -qec "$(printf '%q ' "${verify[@]}" "$tmp/encrypted.zip")" \
    /dev/null >"$tmp/verify.log" 2>&1 </dev/null || status=$?
  if [[ $status -ne 1 ]] || ! grep -q "is encrypted" "$tmp/verify.log"; then
    show "$tmp/verify.log"
    fail "verify did not refuse the encrypted entry at once (status $status)"
  fi
}

# A signature by a certificate that is not for code signing is refused,
# with that reason.
case_verify_refuses_wrong_purpose() {
  make_signer
  genuine
  issued tls 20250101000000Z 20990101000000Z basicConstraints=CA:FALSE \
    keyUsage=digitalSignature extendedKeyUsage=serverAuth
  mkdir "$tmp/tls"
  osslsigncode sign -certs "$signer/tls.pem" -key "$signer/key.pem" \
    -readpass "$signer/password" -h sha256 -n "$display_name" \
    -in "$tmp/genuine/ombrix_vpn_service.exe" -out "$tmp/tls/ombrix_vpn_service.exe" >/dev/null
  expect_verify 1 "extended key usage does not include code signing" \
    "$(forge tls "$tmp/tls/ombrix_vpn_service.exe" "$tmp/genuine/ombrix_vpn_service.pdb")" \
    --ca "$tmp/ca/cert.pem"
}

# The commit a release names, built again, must give its files: a release
# of another commit (one source byte apart) that names this one is refused.
case_verify_rebuild_refuses_another_source() {
  genuine
  local named
  named=$(git -C "$checkout" rev-parse HEAD)
  echo "// one byte more" >>"$checkout/src/main.cpp"
  git -C "$checkout" -c user.name=test -c user.email=test@example.invalid \
    commit -q -am "another source"
  run_dist "$tmp/other"
  expect_dist_passed
  mkdir "$tmp/renamed"
  unzip -q "$(the_zip "$tmp/other")" -d "$tmp/renamed"
  "${python[@]}" - "$tmp/renamed/ombrix_vpn_service.cdx.json" "$named" <<'EOF'
import json, sys
with open(sys.argv[1]) as file:
    document = json.load(file)
document["metadata"]["component"]["pedigree"]["commits"][0]["uid"] = sys.argv[2]
with open(sys.argv[1], "w") as file:
    json.dump(document, file, indent=2)
EOF
  (cd "$tmp/renamed" && sha256sum "${release_files[@]}" >SHA256SUMS)
  "${release_tool[@]}" release.pack_zip "$tmp/renamed.zip" "$tmp/renamed" \
    "${release_files[@]}" SHA256SUMS
  expect_verify 1 "FAIL rebuild: $named built again gives another release" \
    "$tmp/renamed.zip" --rebuild --repo "$checkout"
  expect_in_verify_log "ombrix_vpn_service.exe differs at byte"
}

# Without bubblewrap, no verdict: nothing could be run contained.
case_verify_needs_bubblewrap() {
  genuine
  mkdir "$tmp/bin"
  local program
  for program in /usr/bin/* /bin/*; do
    [[ $(basename "$program") == bwrap || -e $tmp/bin/$(basename "$program") ]] ||
      ln -s "$program" "$tmp/bin/"
  done
  status=0
  PATH=$tmp/bin "${verify[@]}" "$genuine_zip" >"$tmp/verify.log" 2>&1 </dev/null || status=$?
  if [[ $status -ne 2 ]] || ! grep -q "bwrap not found" "$tmp/verify.log"; then
    show "$tmp/verify.log"
    fail "verify without bwrap exited with $status"
  fi
}

case_verify_exit_statuses() {
  expect_verify 2 "usage:"
  expect_verify 2 "is not a file" "$tmp/absent.zip"
  : >"$tmp/empty.zip"
  expect_verify 2 "unrecognized arguments" "$tmp/empty.zip" --no-such-option
  expect_verify 1 "not a readable zip archive" "$tmp/empty.zip"
  # make verify without DIST says how, and would build nothing.
  status=0
  make -s -C "$root" verify >"$tmp/make.log" 2>&1 || status=$?
  if [[ $status -ne 2 ]] || ! grep -q "usage: make verify DIST=ZIP" "$tmp/make.log"; then
    fail "make verify without DIST: status $status, $(cat "$tmp/make.log")"
  fi
  ! make -n -C "$root" verify 2>/dev/null | grep -q cmake ||
    fail "make verify without DIST would build"
}

# What verify runs cannot write to the host: the marker writer runs, and
# is refused.
case_contained_run_cannot_touch_host() {
  local marker=$build/Testing/contained-marker-$$ said
  mkdir -p "$build/Testing"
  rm -f "$marker"
  "$build/wine" "$build/tests/windows/marker_writer.exe" "$marker" >/dev/null
  [[ -e $marker ]] || fail "the marker writer wrote nothing even uncontained"
  rm -f "$marker"
  said=$("$root/release/contained_run.sh" --read "$build" -- "$build/wine" \
    "$build/tests/windows/marker_writer.exe" "$marker" 2>&1) || true
  [[ $said == *"marker_writer: could not write"* ]] ||
    fail "the contained marker writer did not run and fail: $said"
  [[ ! -e $marker ]] || fail "a contained program wrote to the host"
}

# The cases by the CTest test that runs them: tests/dist/CMakeLists.txt
# names only the groups. A case defined above and in no group fails every
# run, since it would otherwise never run at all.
declare -A groups=(
  # Archives made and verified, forgeries refused, and the containment of
  # what verify runs: all of it runs programs under Wine.
  [archives]="unsigned signed-pem signed-timestamped signed-pkcs12
    verify-refuses-forgeries verify-refuses-wrong-purpose
    verify-rebuild-refuses-another-source verify-needs-bubblewrap
    verify-exit-statuses contained-run-cannot-touch-host"
  # Settings refused before the build, and the signing password kept secret.
  [rejects]="rejects-missing-key rejects-cert-is-directory rejects-cert-not-pem
    rejects-cert-without-key rejects-wrong-password-pem
    rejects-wrong-password-pkcs12 rejects-password-with-newline
    rejects-certificates rejects-stdin-as-certificate
    rejects-password-as-password-file rejects-chain-out-of-order
    rejects-output-folder-is-a-file rejects-output-folder-not-writable
    rejects-uncommitted-changes rejects-unsigned-over-signed
    password-reaches-no-program password-left-nowhere-when-killed"
  # The same commit gives the same archive, unsigned and signed.
  [reproducible]="reproducible reproducible-signed"
)

# Runs a group's cases, the cases named, or every case; each runs in a
# subshell of its own, with a fresh temporary folder.
main() {
  local defined grouped chosen name status=0
  defined=$(declare -F | sed -n 's/^declare -f case_//p' | tr _ - | sort)
  # shellcheck disable=SC2048,SC2086 # the groups are lists of words
  grouped=$(printf '%s\n' ${groups[*]} | sort)
  for name in $(comm -23 <(echo "$defined") <(echo "$grouped")); do
    echo "FAIL $name: in no group of $0, so no test would run it"
    status=1
  done
  for name in $(comm -13 <(echo "$defined") <(echo "$grouped")); do
    echo "FAIL $name: in a group of $0, but no such case"
    status=1
  done
  if [[ $# -eq 1 && -n ${groups[$1]-} ]]; then
    chosen=${groups[$1]}
  elif [[ $# -gt 0 ]]; then
    for name in "$@"; do
      grep -qx -- "$name" <<<"$defined" || {
        echo "usage: $0 [GROUP | CASE...]; groups: ${!groups[*]}; cases: $(echo "$defined" | paste -sd ' ')" >&2
        exit 2
      }
    done
    chosen=$*
  else
    chosen=$defined
  fi
  for name in $chosen; do
    # Not run as a condition, which would switch errexit off inside.
    set +e
    (
      set -e
      tmp=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-dist-test.XXXXXX")
      trap 'rm -rf "$tmp"' EXIT
      setup
      "case_${name//-/_}"
    )
    local result=$?
    set -e
    if [[ $result -eq 0 ]]; then
      echo "PASS $name"
    else
      echo "FAIL $name"
      status=1
    fi
  done
  exit "$status"
}

main "$@"
