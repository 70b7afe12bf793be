#!/usr/bin/env bash
# The release signed (make dist with the signing settings) and its
# secrets: the shared PEM-signed release, verified and built again; one
# time-stamped by a throwaway TSA; one signed from a PKCS#12 file with the
# password in the environment; the password kept from every program dist
# starts and from every file, even when dist is killed; the same commit
# signed again giving the same bytes; the same release signed through a
# software token (SoftHSM2), RSA and ECDSA; the password and the PIN out of
# the reach of code that the build runs; and the settings refused before
# anything is built. A suite of lib.sh:
#   signing_cases.sh [CASE... | --list]
# shellcheck disable=SC2317 # the cases are called by name, from run_suite
# shellcheck disable=SC2030,SC2031 # each run's settings stay in its subshell
# shellcheck source=tests/dist/lib.sh
source "$(dirname "$0")/lib.sh"

tsa_server=("${python[@]}" "$root/tests/release/tsa_server.py")

# signing_time EXE: when its signature says it was made, in seconds since
# 1970.
signing_time() {
  osslsigncode extract-signature -in "$1" -out "$tmp/signature.der" >/dev/null
  date -u -d "$(openssl pkcs7 -inform DER -in "$tmp/signature.der" -print |
    sed -n '/signingTime/,/UTCTIME/s/.*UTCTIME://p')" +%s
}

# verified_as_signed ZIP: verify proves the signature, by the pinned signer,
# and SHA256SUMS.p7s; the password is nowhere in what it said.
verified_as_signed() {
  local fingerprint
  fingerprint=$(openssl x509 -in "$signer/cert.pem" -noout -fingerprint -sha256 | cut -d= -f2)
  expect_verify 0 "PASS signature: by CN=Ombrix VPN test signer" "$1" --ca "$ca/cert.pem" \
    --signer-sha256 "$fingerprint"
  expect_in_verify_log "SHA256SUMS.p7s by the same signer"
  expect_password_absent "$tmp/verify.log"
}

# refused_unless_proved ZIP: verify refuses a signed release without its CA
# or by a signer other than the pinned one; and with the exe's signature
# kept, the rest rewritten and the checksums made anew, since
# SHA256SUMS.p7s no longer holds.
refused_unless_proved() {
  local zip=$1 listed key value
  expect_verify 1 "pass --ca" "$zip"
  expect_verify 1 "not the pinned signer" "$zip" --ca "$ca/cert.pem" \
    --signer-sha256 "$(printf '0%.0s' {1..64})"
  # The release's files as its layout names them.
  local -A name
  while IFS='=' read -r key value; do
    name[$key]=$value
  done < <("${package[@]}" names)
  mapfile -t listed < <("${package[@]}" listed)
  mkdir "$tmp/rewritten"
  unzip -q "$zip" -d "$tmp/rewritten"
  echo " " >>"$tmp/rewritten/${name[notices]}"
  (cd "$tmp/rewritten" && sha256sum "${listed[@]}" >"${name[sums]}")
  [[ -f $tmp/rewritten/${name[sums_signature]} ]] || fail "the release holds no ${name[sums_signature]}"
  "${package[@]}" pack "$tmp/rewritten.zip" "$tmp/rewritten"
  expect_verify 1 "FAIL signature: the detached signature's signature does not verify" \
    "$tmp/rewritten.zip" --ca "$ca/cert.pem"
}

# expect_signed RUN: the dist run whose folder is RUN (its dist.log,
# tools.log, scratch/ and out/) signed a release, with $signer's certificate
# from $ca, that verifies, and that verify refuses unproved; $zip is its
# archive.
expect_signed() {
  local run=$1
  expect_password_absent "$run/dist.log" "$run/tools.log" "$run/scratch" "$run/out"
  grep -q '^osslsigncode sign ' "$run/tools.log" || fail "osslsigncode sign was not run"
  zip=$(the_zip "$run/out")
  expect_in_log "signed:  yes, by CN=Ombrix VPN test signer" "$run/dist.log"
  expect_in_log "expires within 30 days" "$run/dist.log"
  expect_in_log "no time stamp: the signature stops verifying when the certificate expires" "$run/dist.log"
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
  row verified verified_as_signed "$zip"
  row refused-unless-proved refused_unless_proved "$zip"
  end_of_table
}

# expect_no_secret_started RUN: the traced dist run whose folder is RUN
# (its execs and tools.log) started no program that saw the password in
# its arguments or its environment, nor any signing setting (the files'
# names) in its environment: only dist.sh's own start holds them (strace
# starting it, and env looking for bash on PATH), until it starts itself
# again without them. It installed nothing from npm either.
expect_no_secret_started() {
  local run=$1 again leaks
  [[ $(grep -c 'execve(' "$run/execs") -gt 50 ]] || fail "strace saw too few programs"
  again=$(grep -n -m 1 -F OMBRIX_DIST_SIGNING_ON_FD=9 "$run/execs" | cut -d: -f1)
  [[ -n $again ]] || fail "dist.sh did not start itself again"
  leaks=$(head -n $((again - 1)) "$run/execs" | grep -vF -- "\"$dist\"]" | cut -c1-160 || true)
  [[ -z $leaks ]] || fail "programs started before dist.sh started again: $leaks"
  leaks=$(tail -n +"$again" "$run/execs" | grep -F -e "$password" -e OMBRIX_SIGN_ | cut -c1-160 || true)
  [[ -z $leaks ]] || fail "programs started with the password or a signing setting: $leaks"
  grep -q '^osslsigncode sign ' "$run/tools.log" || fail "osslsigncode sign was not run"
  ! grep -q OMBRIX_SIGN_ "$run/tools.log" || fail "the signing tools got a signing setting"
  leaks=$(grep -E 'execve\("[^"]*/(npm|npx)"' "$run/execs" | cut -c1-160 || true)
  [[ -z $leaks ]] || fail "dist.sh ran npm: $leaks"
}

# The shared signed release, PEM certificate and key with the password from
# a file: signed, and verified (reproducible-signed traces such a run).
case_signed_pem() {
  use_releases
  expect_signed "$releases/signed"
}

# The unsigned rebuild of the commit is the signed exe, as signed.
case_signed_pem_rebuilt() {
  use_releases
  expect_verify 0 "PASS rebuild: $(git -C "$checkout" rev-parse HEAD) built again gives the same exe (as signed)" \
    "$signed_zip" --ca "$ca/cert.pem" --rebuild --repo "$checkout"
}

# Time-stamped by a throwaway TSA on 127.0.0.1: verify reports the time and
# the TSA when given the TSA's CA, and asks for it when not.
# start_tsa: a time-stamp server of the case's own, with its CA: sets tsa
# (the folder, ca.pem its root) and url; it stops when the case ends.
start_tsa() {
  tsa=$tmp/tsa url=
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
  "${tsa_server[@]}" "$tsa/tsa.cnf" >"$tsa/url" &
  # (the case's subshell ends with it)
  tsa_pid=$!
  trap 'kill "$tsa_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
  until [[ -n $url ]]; do
    sleep 0.1
    url=$(cat "$tsa/url")
  done
}

case_signed_timestamped() {
  new_checkout
  make_signer
  start_tsa
  run_dist "$tmp/out" OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password" OMBRIX_SIGN_TIMESTAMP_URL="$url"
  expect_dist_passed
  ! grep -q "no time stamp" "$tmp/dist.log" || fail "dist said a time-stamped release has none"
  zip=$(the_zip "$tmp/out")
  row with-the-tsa-ca verified_at_the_stamps "$zip" --ca "$ca/cert.pem" \
    --tsa-ca "$tsa/ca.pem" --require-timestamp
  # The README's recipe for standard tools alone, as it is written there.
  row standard-tools "$root/tests/dist/standard_tools.sh" "$zip" "$ca/cert.pem" \
    "$tsa/ca.pem"
  row without-it expect_verify 1 "--tsa-ca" "$zip" --ca "$ca/cert.pem"
  end_of_table
}

# verified_at_the_stamps ZIP ARGUMENT...: verify passes, having judged the
# exe's signature and SHA256SUMS.p7s each at its own time stamp's time.
verified_at_the_stamps() {
  expect_verify 0 "verdict: PASS" "$@"
  local signature
  for signature in "the exe's signature" SHA256SUMS.p7s; do
    grep -qE "^ +$signature judged at [^ ]+ \(the time stamp by CN=Ombrix test TSA at " \
      "$tmp/verify.log" || fail "verify did not judge $signature at its time stamp"
  done
}

# Signed from a PKCS#12 file, the password exported by the shell (never on
# a command line), under strace: the release is signed and verifies, and no
# program that dist started saw the password or a signing setting.
case_password_reaches_no_program() {
  new_checkout
  make_signer
  traced=yes
  run_dist "$tmp/out" OMBRIX_SIGN_PKCS12="$signer/signer.p12" OMBRIX_SIGN_PASSWORD="$password"
  traced=
  expect_dist_passed
  expect_no_secret_started "$tmp"
  expect_signed "$tmp"
}

# While it builds, neither dist.sh nor any program of its session holds
# the password or a signing setting in its environment; killed then, dist
# leaves no file with the password.
case_password_left_nowhere_when_killed() {
  new_checkout
  make_signer
  (
    export PATH="$shims:$PATH" OMBRIX_DIST_DIR="$tmp/out" TMPDIR=$tmp/scratch \
      OMBRIX_TEST_TOOLS_LOG=$tmp/tools.log \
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

# The same commit signed again with the shared signed release's settings
# (RSA, no time-stamp server), from another checkout and folder, gives its
# bytes (the signing time is the commit's). The run is traced: the
# password and the settings were kept from every program dist started.
# (Traced here rather than in the shared release, which many cases wait
# for: strace slows dist down.)
case_reproducible_signed() {
  use_releases
  copy_checkout
  pem_settings
  traced=yes
  run_dist "$tmp/second" "${pem[@]}"
  traced=
  expect_dist_passed
  cmp "$signed_zip" "$(the_zip "$tmp/second")" ||
    fail "two RSA-signed archives of the same commit differ"
  expect_no_secret_started "$tmp"
  expect_password_absent "$tmp/second"
}

# --- A key in a token ---------------------------------------------------------

# signed_through_token CERT OUT: dist signs the shared signed release's
# commit with its key in (a copy of) the shared token and the certificate
# CERT (a file, or a URI in the token), into OUT: the release is, byte for
# byte, the one signed with the key as a file; the PIN is in no file of the
# run. Traced with $traced set: no program that dist started saw the PIN
# or a signing setting.
signed_through_token() {
  local cert=$1 out=$2
  copy_checkout
  use_token "$releases/token"
  # What expect_password_absent and expect_no_secret_started look for.
  password=$token_pin
  run_dist "$out" OMBRIX_SIGN_CERT="$cert" OMBRIX_SIGN_KEY="$token_key_uri" \
    "${token_settings[@]}" OMBRIX_SIGN_URL=https://ombrix.example/
  expect_dist_passed
  # Absolute for the tools here, which may take -x for an option.
  [[ $out == /* ]] || out=$PWD/$out
  cmp "$signed_zip" "$(the_zip "$out")" ||
    fail "signed through the token, the release differs from the one signed with the key as a file"
  expect_password_absent "$out" "$tmp/token/softhsm2.conf"
  [[ -z $traced ]] || expect_no_secret_started "$tmp"
}

# The shared signed release's key, in a software token: the certificate
# from its file (traced) or from the token, into an output folder whose
# name begins with a dash (which mktemp once took for an option), each
# gives the file-key release's bytes.
case_token_signed() {
  use_releases
  row cert-from-file signed_through_token_traced
  row cert-from-token-into-dash-folder signed_through_token_into_dash_folder
  end_of_table
}

signed_through_token_traced() {
  traced=yes
  signed_through_token "$signer/cert.pem" "$tmp/out"
}

signed_through_token_into_dash_folder() {
  cd "$tmp"
  signed_through_token "$token_cert_uri" -dist-out
}

# An ECDSA P-256 key and its certificate, both in a token, and a time
# stamp on both signatures: signed, and verified at the stamps (ECDSA
# signatures differ each time: no bytes to compare).
case_token_signed_ecdsa() {
  new_checkout
  signer_algorithm=ec make_signer
  make_token "$tmp/made-token" cert
  use_token "$tmp/made-token"
  password=$token_pin
  start_tsa
  run_dist "$tmp/out" OMBRIX_SIGN_CERT="$token_cert_uri" OMBRIX_SIGN_KEY="$token_key_uri" \
    "${token_settings[@]}" OMBRIX_SIGN_TIMESTAMP_URL="$url"
  expect_dist_passed
  expect_password_absent "$tmp/dist.log" "$tmp/tools.log" "$tmp/scratch" "$tmp/out"
  ! grep -q "no time stamp" "$tmp/dist.log" || fail "dist said a time-stamped release has none"
  verified_at_the_stamps "$(the_zip "$tmp/out")" --ca "$ca/cert.pem" \
    --tsa-ca "$tsa/ca.pem" --require-timestamp
}

# Code that the build runs (a CMakeLists.txt that starts memory_scan.py at
# configure time) reads the memory and the environment of every process
# it can reach, through make dist, with the password in the environment
# (a PKCS#12 file) or the PIN in a file (a token): it finds neither, nor
# the PIN in its file, and no signing setting, though it reads its cmake's
# memory.
case_secrets_out_of_build_reach() {
  new_checkout
  make_signer
  make_token "$tmp/made-token" cert
  use_token "$tmp/made-token"
  local canary reports=$tmp/reports secret
  canary=ombrix-scan-canary-$(/usr/bin/openssl rand -hex 8)
  mkdir "$reports"
  {
    printf '%s\n' "$canary" "$reports"
    for secret in "$password" "$token_pin"; do
      printf '%s' "$secret" | od -An -tx1 -v | tr -d ' \n'
      echo
    done
  } >"$checkout/scan-needles.txt"
  cp "$root/tests/dist/memory_scan.py" "$checkout/"
  cat >>"$checkout/CMakeLists.txt" <<'EOF'
file(READ ${CMAKE_SOURCE_DIR}/scan-needles.txt scan_needles)
execute_process(COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/memory_scan.py
  ${CMAKE_SOURCE_DIR}/scan-needles.txt RESULT_VARIABLE scan_status)
if(NOT scan_status EQUAL 0)
  message(FATAL_ERROR "memory_scan: the build reached a signing secret")
endif()
EOF
  git -C "$checkout" add -A
  git -C "$checkout" -c user.name=test -c user.email=test@example.invalid commit -q -m scan
  printf '#!/bin/sh\nexec make -C "%s" dist\n' "$checkout" >"$tmp/make-dist"
  chmod +x "$tmp/make-dist"
  dist=$tmp/make-dist
  row password passes OMBRIX_SIGN_PKCS12="$signer/signer.p12" OMBRIX_SIGN_PASSWORD="$password"
  row pin passes_with_pin_file
  end_of_table
  [[ $(find "$reports" -type f | wc -l) -ge 2 ]] ||
    fail "memory_scan did not run in both builds: $(ls "$reports")"
  ! grep -L '^no secret, no signing setting$' "$reports"/* | grep -q . ||
    fail "memory_scan found something: $(cat "$reports"/*)"
  ! grep -q 'the canary in 0$' "$reports"/* || fail "memory_scan read no memory: $(cat "$reports"/*)"
}

# passes_with_pin_file: dist signs with the key in the token and the PIN
# in the row's secret-file, which memory_scan reads.
passes_with_pin_file() {
  cp "$tmp/../../token/pin" "$tmp/secret-file"
  passes OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$token_key_uri" \
    "${token_settings[@]}" OMBRIX_SIGN_PIN_FILE="$tmp/secret-file"
}

# passes NAME=value...: dist, with those settings, passes.
passes() {
  run_dist "$tmp/out" "$@"
  expect_dist_passed
}

# --- Settings refused before anything is built --------------------------------

# rejects_in OUT_DIR MESSAGE NAME=value...: dist.sh, writing to OUT_DIR,
# stops before building, with just that message (so it never said it was
# building), leaves the output folder as it was (or, if there was none, an
# empty one) and no temporary file, and writes the password nowhere. Run as
# a row, with a temporary folder and a tools.log of its own.
rejects_in() {
  local out=$1 message=$2 before=absent after
  shift 2
  rm -rf "$tmp/scratch" "$tmp/tools.log"
  mkdir "$tmp/scratch"
  [[ $out == /proc/* || ! -e $out ]] || before=$(folder_state "$out")
  run_dist "$out" "$@"
  [[ $status -ne 0 ]] || fail "dist.sh accepted: $*"
  if [[ $out != /proc/* ]]; then
    after=absent
    [[ ! -e $out ]] || after=$(folder_state "$out")
    [[ $after == "$before" || ($before == absent && -z $(ls -A "$out")) ]] ||
      fail "dist.sh changed the output folder: $(ls -A "$out")"
  fi
  ! grep -qF "building from clean" "$tmp/dist.log" || {
    show "$tmp/dist.log"
    fail "dist.sh began building before it refused"
  }
  [[ $(cat "$tmp/dist.log") == "dist: $message" ]] || {
    show "$tmp/dist.log"
    fail "expected only the message: dist: $message"
  }
  expect_password_absent
  [[ -z $(ls -A "$tmp/scratch") ]] ||
    fail "dist.sh left temporary files: $(ls -A "$tmp/scratch")"
}

# rejects MESSAGE NAME=value...: as rejects_in, into a new folder.
rejects() {
  rm -rf "$tmp/out"
  rejects_in "$tmp/out" "$@"
}

# An unsigned run does not silently replace a signed archive: refused
# before the build (dist configures first, for the archive's name).
rejects_unsigned_over_signed() {
  local there=$tmp/signed-there name
  name=$(basename "$signed_zip")
  mkdir "$there"
  cp "$signed_zip" "$there/"
  rejects_in "$there" \
    "$there/$name is signed and this run is not: remove it first to replace it with an unsigned one"
  cmp -s "$signed_zip" "$there/$name" || fail "the signed archive was changed"
}

# A release-named archive comes from a commit only: the checkout, copied,
# with a change and a new file.
rejects_uncommitted_changes() {
  cp -a "$checkout" "$tmp/checkout"
  checkout=$tmp/checkout
  dist=$checkout/$dist_in_checkout
  echo "// changed" >>"$checkout/src/main.cpp"
  : >"$checkout/new file.txt"
  rejects "the source tree has uncommitted changes (src/main.cpp, \"new file.txt\"): commit them, or set OMBRIX_DIST_UNCOMMITTED=1 for an archive named as uncommitted"
}

# Settings that stop dist.sh before it builds, one a row, all against one
# checkout and one signer, side by side.
case_rejects() {
  shared_releases
  new_checkout
  make_signer
  local always=20250101000000Z forever=20990101000000Z
  # The certificates the rows need, each for the signer's key.
  issued expired 20200101000000Z 20210101000000Z "${code_signing[@]}"
  issued not-yet-valid 20990101000000Z 20991231000000Z "${code_signing[@]}"
  issued tls "$always" "$forever" basicConstraints=CA:FALSE keyUsage=digitalSignature \
    extendedKeyUsage=serverAuth
  issued key-encipherment "$always" "$forever" basicConstraints=CA:FALSE \
    keyUsage=keyEncipherment extendedKeyUsage=codeSigning
  issued no-key-usage "$always" "$forever" basicConstraints=CA:FALSE extendedKeyUsage=codeSigning
  issued ca "$always" "$forever" "basicConstraints=critical,CA:TRUE" \
    "keyUsage=digitalSignature,keyCertSign" extendedKeyUsage=codeSigning
  issued no-eku "$always" "$forever" basicConstraints=CA:FALSE keyUsage=digitalSignature
  issued leaf "$always" "$forever" "${code_signing[@]}"
  # The signer's certificate, then one that did not issue it.
  cat "$signer/leaf.pem" "$signer/cert.pem" >"$signer/chain.pem"
  mkdir "$signer/cert-folder.pem"
  head -c 600 /dev/urandom >"$signer/garbage.pem"
  echo "not-$password" >"$signer/wrong-password"
  ln -s /dev/stdin "$signer/stdin.pem"
  : >"$tmp/a-file"
  local key=OMBRIX_SIGN_KEY="$signer/key.pem" from_file=OMBRIX_SIGN_PASSWORD_FILE="$signer/password"

  row missing-key rejects "OMBRIX_SIGN_KEY names a file that does not exist" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/absent.pem" "$from_file"
  # Unreadable, in two ways that hold for root too (chmod 000 does not).
  row cert-is-directory rejects "OMBRIX_SIGN_CERT names something that is not a regular file" \
    OMBRIX_SIGN_CERT="$signer/cert-folder.pem" "$key" "$from_file"
  row cert-not-pem rejects "OMBRIX_SIGN_CERT names a file that holds no PEM certificate" \
    OMBRIX_SIGN_CERT="$signer/garbage.pem" "$key" "$from_file"
  row cert-without-key rejects "OMBRIX_SIGN_CERT is set but OMBRIX_SIGN_KEY is not: set both, or neither" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" "$from_file"
  row wrong-password-pem rejects "wrong password for the private key in OMBRIX_SIGN_KEY (password from OMBRIX_SIGN_PASSWORD_FILE)" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" "$key" OMBRIX_SIGN_PASSWORD_FILE="$signer/wrong-password"
  row wrong-password-pkcs12 rejects "wrong password for the PKCS#12 file in OMBRIX_SIGN_PKCS12 (password from OMBRIX_SIGN_PASSWORD)" \
    OMBRIX_SIGN_PKCS12="$signer/signer.p12" OMBRIX_SIGN_PASSWORD="not-$password"
  # The tools would read the password up to the line break: refused first.
  row password-with-newline rejects "OMBRIX_SIGN_PASSWORD holds a line break, which the signing tools would cut it at" \
    OMBRIX_SIGN_PKCS12="$signer/signer.p12" OMBRIX_SIGN_PASSWORD="$password"$'\n'"rest"

  # Certificates that may not sign the release.
  row expired rejects "the certificate in OMBRIX_SIGN_CERT has expired: notAfter=Jan  1 00:00:00 2021 GMT" \
    OMBRIX_SIGN_CERT="$signer/expired.pem" "$key" "$from_file"
  row not-yet-valid rejects "the certificate in OMBRIX_SIGN_CERT is not valid yet: it starts on Jan  1 00:00:00 2099 GMT" \
    OMBRIX_SIGN_CERT="$signer/not-yet-valid.pem" "$key" "$from_file"
  row not-for-code-signing rejects "the certificate in OMBRIX_SIGN_CERT is not for code signing: its extended key usage is TLS Web Server Authentication" \
    OMBRIX_SIGN_CERT="$signer/tls.pem" "$key" "$from_file"
  row key-encipherment-only rejects "the certificate in OMBRIX_SIGN_CERT may not make signatures: its key usage is Key Encipherment, without Digital Signature" \
    OMBRIX_SIGN_CERT="$signer/key-encipherment.pem" "$key" "$from_file"
  row no-key-usage rejects "the certificate in OMBRIX_SIGN_CERT may not make signatures: its key usage is not given, without Digital Signature" \
    OMBRIX_SIGN_CERT="$signer/no-key-usage.pem" "$key" "$from_file"
  row ca-issued rejects "the certificate in OMBRIX_SIGN_CERT is a certificate authority's (CA:TRUE): sign with an end-entity code-signing certificate" \
    OMBRIX_SIGN_CERT="$signer/ca.pem" "$key" "$from_file"
  # The CA's own certificate and key.
  row ca-own rejects "the certificate in OMBRIX_SIGN_CERT is a certificate authority's (CA:TRUE): sign with an end-entity code-signing certificate" \
    OMBRIX_SIGN_CERT="$ca/cert.pem" OMBRIX_SIGN_KEY="$ca/key.pem"
  # No extended key usage: refused, unless asked for (the unwritable output
  # folder then stops it just after).
  local no_eku="the certificate in OMBRIX_SIGN_CERT names no extended key usage"
  row no-extended-key-usage rejects "$no_eku; a code-signing certificate names Code Signing (OMBRIX_SIGN_ALLOW_NO_EKU=1 accepts it)" \
    OMBRIX_SIGN_CERT="$signer/no-eku.pem" "$key" "$from_file"
  row no-extended-key-usage-allowed rejects_in /proc/self \
    "warning: $no_eku; accepted, as OMBRIX_SIGN_ALLOW_NO_EKU=1 asks"$'\n'"dist: cannot write to the output folder /proc/self (OMBRIX_DIST_DIR)" \
    OMBRIX_SIGN_CERT="$signer/no-eku.pem" "$key" "$from_file" OMBRIX_SIGN_ALLOW_NO_EKU=1
  row chain-out-of-order rejects "the certificates in OMBRIX_SIGN_CERT are out of order: certificate 2 did not issue certificate 1 (the signer's comes first, then each issuer)" \
    OMBRIX_SIGN_CERT="$signer/chain.pem" "$key" "$from_file"

  # Only a regular file is a signing file: /dev/stdin, even on a file and
  # behind a link of its own, would be read before the build and be
  # something else after it.
  row stdin-as-certificate rejects "OMBRIX_SIGN_CERT names something that is not a regular file" \
    OMBRIX_SIGN_CERT=/dev/stdin "$key" "$from_file" <"$signer/cert.pem"
  row stdin-link-as-certificate rejects "OMBRIX_SIGN_CERT names something that is not a regular file" \
    OMBRIX_SIGN_CERT="$signer/stdin.pem" "$key" "$from_file" <"$signer/cert.pem"
  # A key that is not the certificate's, and both ways of giving the
  # password at once.
  /usr/bin/openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
    -out "$signer/other-key.pem" 2>/dev/null
  row key-not-certificates rejects "the private key in OMBRIX_SIGN_KEY does not belong to the certificate in OMBRIX_SIGN_CERT" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/other-key.pem"
  row both-passwords rejects "set OMBRIX_SIGN_PASSWORD_FILE or OMBRIX_SIGN_PASSWORD, not both" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" "$key" "$from_file" OMBRIX_SIGN_PASSWORD="$password"
  # A password put in the file's setting by mistake is not shown (rejects
  # looks for it in everything dist wrote).
  row password-as-password-file rejects "OMBRIX_SIGN_PASSWORD_FILE names a file that does not exist" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" "$key" OMBRIX_SIGN_PASSWORD_FILE="$password"

  # A repository URL the SBOM cannot name, with a password that the
  # refusal does not repeat.
  row source-url-with-query rejects "the SBOM cannot name the source repository: https://example.invalid/o.git?ref=main: a repository URL with a query or fragment; set OMBRIX_DIST_SOURCE_URL to a URL it can name" \
    OMBRIX_DIST_SOURCE_URL="https://user:$password@example.invalid/o.git?ref=main"
  # A local repository asked for by name: refused (an origin that is one is
  # left unnamed instead, see build_cases.sh), as local even with a space in
  # its path, and the path not shown.
  row source-url-local-path rejects "the SBOM cannot name the source repository: a local repository (a path or a file: URL), which a release never names; set OMBRIX_DIST_SOURCE_URL to a URL it can name" \
    OMBRIX_DIST_SOURCE_URL="$tmp/a mirror/ombrix.git"

  row output-folder-is-a-file rejects_in "$tmp/a-file/dist" \
    "cannot make the output folder $tmp/a-file/dist (OMBRIX_DIST_DIR): Not a directory"
  # Not writable even for root.
  row output-folder-not-writable rejects_in /proc/self \
    "cannot write to the output folder /proc/self (OMBRIX_DIST_DIR)"
  row unsigned-over-signed rejects_unsigned_over_signed
  row uncommitted-changes rejects_uncommitted_changes

  # A key in the shared token (the shared signer's, not this case's
  # signer's): what stops dist before it builds.
  use_token "$releases/token"
  local in_token=OMBRIX_SIGN_KEY="$token_key_uri" module=OMBRIX_SIGN_PKCS11_MODULE="$softhsm_module"
  local conf=SOFTHSM2_CONF="$tmp/token/softhsm2.conf" pin_file=OMBRIX_SIGN_PIN_FILE="$tmp/token/pin"
  local cert=OMBRIX_SIGN_CERT="$token_cert_uri" seen='(the tokens the module sees: "release")'
  row token-module-unset token_rejects "OMBRIX_SIGN_KEY names a key in a token: set OMBRIX_SIGN_PKCS11_MODULE to the token's PKCS#11 module (.so)" \
    "$cert" "$in_token" "$conf" "$pin_file"
  row token-module-missing token_rejects "OMBRIX_SIGN_PKCS11_MODULE names a file that does not exist" \
    "$cert" "$in_token" "$conf" "$pin_file" OMBRIX_SIGN_PKCS11_MODULE="$tmp/absent.so"
  row token-module-not-loadable token_rejects "OMBRIX_SIGN_PKCS11_MODULE names a file that does not load as a PKCS#11 module" \
    "$cert" "$in_token" "$conf" "$pin_file" OMBRIX_SIGN_PKCS11_MODULE="$signer/garbage.pem"
  row token-not-found token_rejects "no token that the module sees matches OMBRIX_SIGN_KEY (the tokens it sees: \"release\")" \
    OMBRIX_SIGN_CERT="$releases/signer/cert.pem" OMBRIX_SIGN_KEY="pkcs11:token=absent;object=signing-key" \
    "$module" "$conf" "$pin_file"
  row token-key-not-found token_rejects "no private key in the tokens matches OMBRIX_SIGN_KEY $seen" \
    "$cert" OMBRIX_SIGN_KEY="pkcs11:token=release;object=absent" "$module" "$conf" "$pin_file"
  row token-cert-not-found token_rejects "no certificate in the tokens matches OMBRIX_SIGN_CERT $seen" \
    OMBRIX_SIGN_CERT="pkcs11:token=release;object=absent;type=cert" "$in_token" "$module" "$conf" "$pin_file"
  row token-wrong-pin rejects_wrong_pin
  row token-pin-unset token_rejects "OMBRIX_SIGN_KEY names a key in a token: give the token's PIN in OMBRIX_SIGN_PIN_FILE (or OMBRIX_SIGN_PIN)" \
    "$cert" "$in_token" "$module" "$conf"
  row token-key-not-certificates token_rejects "the private key in OMBRIX_SIGN_KEY does not belong to the certificate in OMBRIX_SIGN_CERT" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" "$in_token" "$module" "$conf" "$pin_file"
  row token-cert-expired token_rejects "the certificate in OMBRIX_SIGN_CERT has expired: notAfter=Jan  1 00:00:00 2021 GMT" \
    OMBRIX_SIGN_CERT="pkcs11:token=release;object=expired;type=cert" "$in_token" "$module" "$conf" "$pin_file"
  row token-both-pins token_rejects "set OMBRIX_SIGN_PIN_FILE or OMBRIX_SIGN_PIN, not both" \
    "$cert" "$in_token" "$module" "$conf" "$pin_file" OMBRIX_SIGN_PIN="$token_pin"
  row token-both-passwords token_rejects "set OMBRIX_SIGN_PASSWORD_FILE or OMBRIX_SIGN_PASSWORD, not both" \
    "$cert" "$in_token" "$module" "$conf" "$pin_file" "$from_file" OMBRIX_SIGN_PASSWORD="$password"
  row token-with-password token_rejects "OMBRIX_SIGN_KEY names a key in a token, which has a PIN, not a password: give it in OMBRIX_SIGN_PIN_FILE, and leave OMBRIX_SIGN_PASSWORD_FILE and OMBRIX_SIGN_PASSWORD unset" \
    "$cert" "$in_token" "$module" "$conf" "$pin_file" "$from_file"
  row token-pin-in-uri token_rejects "a pkcs11: URI in OMBRIX_SIGN_KEY or OMBRIX_SIGN_CERT gives pin-value: leave it out, and give the PIN in OMBRIX_SIGN_PIN_FILE and the module in OMBRIX_SIGN_PKCS11_MODULE" \
    "$cert" OMBRIX_SIGN_KEY="$token_key_uri?pin-value=$token_pin" "$module" "$conf" "$pin_file"
  row module-without-token token_rejects "OMBRIX_SIGN_PKCS11_MODULE is set, but no key in a token: OMBRIX_SIGN_KEY names a key file (a key in a token is named by a pkcs11: URI)" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" "$key" "$from_file" "$module"
  end_of_table
}

# token_rejects MESSAGE NAME=value...: as rejects, and the token's PIN is in
# nothing dist wrote either.
token_rejects() {
  local key_password=$password
  password=$token_pin
  rejects "$@"
  password=$key_password
  expect_password_absent
}

# A wrong PIN is refused, and tried once: through OpenSC's spy module,
# which logs every call on to the token, the whole run logged in once.
rejects_wrong_pin() {
  use_token "$releases/token"
  printf 'not-%s\n' "$token_pin" >"$tmp/wrong-pin"
  token_pin=not-$token_pin
  token_rejects "wrong PIN for the token (PIN from OMBRIX_SIGN_PIN_FILE): not tried again, since a token locks after a few wrong PINs" \
    OMBRIX_SIGN_CERT="$token_cert_uri" OMBRIX_SIGN_KEY="$token_key_uri" \
    SOFTHSM2_CONF="$tmp/token/softhsm2.conf" OMBRIX_SIGN_PKCS11_MODULE="$spy_module" \
    PKCS11SPY="$softhsm_module" PKCS11SPY_OUTPUT="$tmp/spy.log" OMBRIX_SIGN_PIN_FILE="$tmp/wrong-pin"
  local logins
  logins=$(grep -c 'C_Login$' "$tmp/spy.log" || true)
  [[ $logins -eq 1 ]] || fail "the token was asked to log in $logins times, not once"
}

# Every case, with what it needs besides a temporary folder of its own:
#   releases  the shared releases (OMBRIX_TEST_RELEASES), which CTest's
#             test dist.releases makes first, once a run
#   -         nothing more
declare -A needs=(
  [signed-pem]=releases [signed-pem-rebuilt]=releases [reproducible-signed]=releases
  [signed-timestamped]=-
  [password-reaches-no-program]=- [password-left-nowhere-when-killed]=-
  [token-signed]=releases [token-signed-ecdsa]=- [secrets-out-of-build-reach]=-
  [rejects]=releases
)

run_suite "$@"
