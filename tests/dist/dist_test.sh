#!/usr/bin/env bash
# Tests of the release archive and of its verification:
#   dist_test.sh [CASE...]          runs the cases named (the case_ functions
#                                   below), or every case, and prints
#                                   "PASS <case>" or "FAIL <case>" for each
#   dist_test.sh --list             the cases, one a line, each followed by
#                                   what it needs (the table at the end)
#   dist_test.sh --releases DIR     makes the releases that cases share, in
#                                   DIR (replacing what an earlier run made)
#   dist_test.sh --releases-unchanged DIR
#                                   DIR still holds what --releases made
# Run by CTest in the Windows build: tests/dist/CMakeLists.txt registers a
# test for each case of --list, and sets OMBRIX_BUILD_DIR (the build's
# folder, for verify and its checks under Wine), OMBRIX_TEST_VERSION (the
# version the tests expect) and, for the cases that read them,
# OMBRIX_TEST_RELEASES (the shared releases' folder). Run by hand without
# it, the shared releases are made first, once for all the cases named.
# Each case works in a temporary folder of its own, removed at its end: dist
# runs from a committed copy of the working tree there, and the
# certificates are throwaway ones made there. The shared releases are only
# read: a case that changes a checkout or a CA works on a copy.
# shellcheck disable=SC2317 # the cases are called by name, from main
# shellcheck disable=SC2030,SC2031 # each run's settings stay in its subshell
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# -B: nothing byte-compiled is written into the checkout.
python=(/usr/bin/python3 -B)
# The release tools under test, each named here once: dist.sh by its place
# in a checkout (a release is built by the checkout's own copy), the rest in
# this tree.
dist_in_checkout=release/dist.sh
# The package release of this tree, as make verify runs it.
release_tool=(env PYTHONPATH="$root" /usr/bin/python3 -B -P -m)
verify=("${release_tool[@]}" release.verify)
symbol_store=("${release_tool[@]}" release.symbol_store)
pack_zip=("${release_tool[@]}" release.pack_zip)
build_env=("${release_tool[@]}" release.build_env)
contained_run=$root/release/contained_run.sh
tsa_server=("${python[@]}" "$root/tests/release/tsa_server.py")
# What the tests expect of the program, from its one literal copy.
display_name=$("${python[@]}" -c 'import json, sys; print(json.load(open(sys.argv[1]))["display_name"])' \
  "$root/tests/expected.json")
build=${OMBRIX_BUILD_DIR-}
# What the test checkouts' remote URL holds before its host, as a token
# would be: the SBOMs name the repository without it.
remote_token=oauth2:not-for-the-sbom-7c41

# Settings from the caller's environment must not change what is tested.
unset OMBRIX_DIST_DIR OMBRIX_DIST_UNCOMMITTED OMBRIX_DIST_SOURCE_URL OMBRIX_SIGN_CERT OMBRIX_SIGN_KEY \
  OMBRIX_SIGN_PKCS12 OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_PASSWORD \
  OMBRIX_SIGN_URL OMBRIX_SIGN_TIMESTAMP_URL OMBRIX_SIGN_ALLOW_NO_EKU

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The folder of a case's (or a shared release's) own files. Every openssl
# and osslsigncode that dist.sh starts writes its arguments and its
# environment to tools.log there, where the password must not appear. The
# shims that do it are the same file at the same place for every run, as
# the SBOM of a signed release names the signing program that ran.
setup() {
  shims=$build/tests/dist/shims
  signer=$tmp/signer
  ca=$tmp/ca
  mkdir -p "$tmp/scratch" "$build/tests/dist"
  local tool made
  made=$(mktemp -d "$build/tests/dist/.shims.XXXXXX")
  for tool in openssl osslsigncode; do
    cat >"$made/$tool" <<EOF
#!/bin/sh
{ echo "$tool \$*"; env; } >>"\${OMBRIX_TEST_TOOLS_LOG:?}"
exec /usr/bin/$tool "\$@"
EOF
    chmod +x "$made/$tool"
  done
  chmod 755 "$made"
  # Whichever case makes them first puts them in place; the others find
  # the same files there. Older ones are replaced.
  if ! diff -r -q "$made" "$shims" >/dev/null 2>&1; then
    rm -rf "$shims.old"
    mv -T "$shims" "$shims.old" 2>/dev/null || true
    mv -T "$made" "$shims" 2>/dev/null || true
  fi
  rm -rf "$made"
}

# new_checkout: the working tree, committed in a copy of its own in
# $tmp/checkout (dist builds releases from commits only). Made so, every
# checkout holds the same commit.
new_checkout() {
  checkout=$tmp/checkout
  dist=$checkout/$dist_in_checkout
  mkdir -p "$checkout"
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null -T - -cf - | tar -C "$checkout" -xf -
  # The SBOM validator's packages, which git ignores, as installed here
  # (dates kept, so that dist finds them up to date and runs no npm).
  cp -a "$root/release/sbom_validator/node_modules" "$checkout/release/sbom_validator/"
  git -C "$checkout" init -q
  # The repository the SBOM names, given as a user's remote may be: with a
  # token in it, which must go no further.
  git -C "$checkout" remote add origin "https://$remote_token@example.invalid/ombrix.git"
  git -C "$checkout" add -A
  GIT_COMMITTER_DATE=2026-01-02T03:04:05Z git -C "$checkout" \
    -c user.name=test -c user.email=test@example.invalid \
    commit -q -m snapshot --date=2026-01-02T03:04:05Z
}

# The shared releases, made by make_releases: an unsigned one into a folder
# whose name has a backslash and a line break (which sha256sum escapes when
# it names a file), where links to a file and to a folder elsewhere waited
# at the outputs' names; and one signed with a PEM certificate and key, the
# password from a file, under strace. Each run's folder keeps its log and
# its tools.log.
releases_mark=.ombrix-dist-test-releases
unsigned_out_name=out\\$'\n'dir

# shared_releases: the shared releases' folder, and their archives.
shared_releases() {
  releases=${OMBRIX_TEST_RELEASES:?names no shared releases}
  [[ -f $releases/$releases_mark ]] || fail "$releases holds no shared releases"
  unsigned_zip=$(the_zip "$releases/unsigned/$unsigned_out_name")
  signed_zip=$(the_zip "$releases/signed/out")
}

# use_releases: the shared releases (their runs' folders are
# $releases/unsigned and $releases/signed), their checkout and their signer
# and CA, to be read.
use_releases() {
  shared_releases
  checkout=$releases/checkout
  dist=$checkout/$dist_in_checkout
  signer=$releases/signer
  ca=$releases/ca
  password=$(cat "$signer/password")
}

# copy_checkout: the shared releases' checkout, copied to $tmp/checkout to
# be changed there; the same commit.
copy_checkout() {
  cp -a "$releases/checkout" "$tmp/checkout"
  checkout=$tmp/checkout
  dist=$checkout/$dist_in_checkout
}

# pem_settings: the settings of the shared signed release, from $signer.
pem_settings() {
  pem=(OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/key.pem"
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password" OMBRIX_SIGN_URL=https://ombrix.example/)
}

# run_dist OUT_DIR [NAME=value...]: runs dist.sh with those settings; its
# output goes to $tmp/dist.log and its exit status to $status. Its temporary
# files go to $tmp/scratch, where the password must never be found. With
# $traced set, it runs under strace, and every program started, with its
# arguments and environment, is listed in $tmp/execs.
traced=
run_dist() {
  local out=$1 under=()
  shift
  [[ -z $traced ]] ||
    under=(strace --seccomp-bpf -f -qq -e trace=execve -v -s 100000 -o "$tmp/execs")
  status=0
  (
    export PATH="$shims:$PATH" OMBRIX_DIST_DIR="$out" TMPDIR=$tmp/scratch \
      OMBRIX_TEST_TOOLS_LOG=$tmp/tools.log
    # As on most users' machines: Python may write byte code beside a script.
    unset PYTHONDONTWRITEBYTECODE
    for setting in "$@"; do
      export "${setting?}"
    done
    exec "${under[@]}" "$dist"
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

# expect_in_log TEXT [LOG]: dist.sh printed TEXT (to $tmp/dist.log, or LOG).
expect_in_log() {
  local log=${2:-$tmp/dist.log}
  grep -qF -- "$1" "$log" || {
    show "$log"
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
  pdbutil=$("${build_env[@]}" "$build/tools.env" OMBRIX_PDBUTIL)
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

expect_in_verify_log() {
  grep -qF -- "$1" "$tmp/verify.log" || fail "verify did not say: $1"
}

# expect_password_absent [PATH...]: no file of this case's dist runs (their
# logs, temporary files and outputs), nor of the PATHs, holds the password.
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
# encrypted key, issued by a throwaway CA ($ca/cert.pem), and the same pair
# in a PKCS#12 file, all under the same password.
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
  local name=$1 start=$2 end=$3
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

# --- The shared releases --------------------------------------------------

# folder_state DIR: every file, folder and link below DIR, with its mode,
# its target or its SHA-256: equal twice when nothing there changed.
folder_state() {
  (cd "$1" && find . -path ./contents.state -prune -o -printf '%y %m %p -> %l\n' | LC_ALL=C sort &&
    find . -type f ! -path ./contents.state -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# make_releases DIR: the shared releases (described above), both made at
# once; DIR is replaced if an earlier make left it, and never otherwise.
make_releases() {
  local dir=$1
  if [[ -e $dir || -L $dir ]]; then
    [[ -d $dir && ! -L $dir && -f $dir/$releases_mark ]] ||
      fail "$dir is not a folder of releases that this runner made: not replacing it"
    rm -rf -- "$dir"
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  : >"$dir/$releases_mark"
  tmp=$dir
  setup
  new_checkout
  make_signer
  local pid_unsigned pid_signed failed=
  (
    tmp=$dir/unsigned
    setup
    local out=$tmp/$unsigned_out_name name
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
  ) &
  pid_unsigned=$!
  (
    tmp=$dir/signed
    setup
    signer=$dir/signer
    pem_settings
    traced=yes
    run_dist "$tmp/out" "${pem[@]}"
    expect_dist_passed
  ) &
  pid_signed=$!
  wait "$pid_unsigned" || failed+=" unsigned"
  wait "$pid_signed" || failed+=" signed"
  [[ -z $failed ]] || fail "the shared releases were not made:$failed"
  folder_state "$dir" >"$dir/contents.state"
}

# releases_unchanged DIR: no case wrote to the shared releases.
releases_unchanged() {
  local dir=$1
  [[ -f $dir/$releases_mark && -f $dir/contents.state ]] || fail "$dir holds no shared releases"
  diff <(cat "$dir/contents.state") <(folder_state "$dir") >&2 ||
    fail "the shared releases in $dir were changed by a case"
}

# --- Archives made and verified ---------------------------------------------

# The shared unsigned release: each link that waited at an output's name is
# replaced, and what it pointed to is left alone. A symbols zip of the
# release's exe and another build's PDB is refused.
case_unsigned() {
  use_releases
  local run=$releases/unsigned name zip=$unsigned_zip
  local out=$run/$unsigned_out_name
  for name in "ombrix_vpn_service-$OMBRIX_TEST_VERSION-windows-x64.zip" \
    "ombrix_vpn_service-$OMBRIX_TEST_VERSION-windows-x64.zip.sha256" \
    "ombrix_vpn_service-$OMBRIX_TEST_VERSION-windows-x64-symbols.zip"; do
    [[ -f $out/$name && ! -L $out/$name ]] || fail "$name is not a file of its own"
  done
  [[ $(ls -A "$run/elsewhere") == file && $(cat "$run/elsewhere/file") == untouched ]] ||
    fail "dist wrote through a link: $(ls -A "$run/elsewhere")"
  expect_in_log "signed:  no" "$run/dist.log"
  expect_in_log "sha256:  $(sha256sum <"$zip" | cut -d ' ' -f 1) " "$run/dist.log"
  expect_symbol_store "$zip"
  # Both SBOMs name the commit's time and its repository, and nothing
  # holds the token that the remote's URL does.
  mkdir "$tmp/sboms"
  unzip -q "$zip" ombrix_vpn_service.cdx.json ombrix_vpn_service.spdx.json -d "$tmp/sboms"
  expect_in_log '"timestamp": "2026-01-02T03:04:05Z"' "$tmp/sboms/ombrix_vpn_service.cdx.json"
  expect_in_log '"url": "https://example.invalid/ombrix.git"' \
    "$tmp/sboms/ombrix_vpn_service.cdx.json"
  expect_in_log '"created": "2026-01-02T03:04:05Z"' "$tmp/sboms/ombrix_vpn_service.spdx.json"
  expect_in_log '"downloadLocation": "git+https://example.invalid/ombrix.git@' \
    "$tmp/sboms/ombrix_vpn_service.spdx.json"
  ! grep -r -l -F "${remote_token#*:}" "$tmp/sboms" "$run" ||
    fail "the remote's token went into the release or dist's output"
  expect_verify 1 "the exe is not signed, but a signature is required" \
    "$zip" --require-signed
  # A symbols zip of the release's exe and another build's PDB.
  mkdir "$tmp/other"
  unzip -q "$zip" ombrix_vpn_service.exe -d "$tmp/other"
  cp "$build/bench/empty_program.pdb" "$tmp/other/ombrix_vpn_service.pdb"
  "${symbol_store[@]}" "$tmp/other-symbols.zip" \
    "$tmp/other/ombrix_vpn_service.exe" "$tmp/other/ombrix_vpn_service.pdb"
  expect_verify 1 "FAIL symbols: other-symbols.zip: holds another PDB than the release's" \
    "$zip" --symbols "$tmp/other-symbols.zip"
}

# Without a published hash or a rebuild, the verdict says what that leaves
# unproved.
case_unsigned_verified() {
  use_releases
  expect_verify 0 "no published hash given, not rebuilt" "$unsigned_zip"
  expect_in_verify_log "note: this proves the archive consistent with itself, not where it came from"
  # Verify needs nothing of the tests: from a tree of the release tools and
  # the build helpers alone, every check passes, the contained run too.
  # (Where the sandbox's user may reach them, as in a checkout.)
  local tools_only=$tmp/tools-only
  chmod 711 "$tmp"
  mkdir -m 755 "$tools_only"
  git -C "$root" ls-files -z release scripts | tar -C "$root" --null -T - -cf - |
    tar -C "$tools_only" -xf -
  status=0
  env PYTHONPATH="$tools_only" /usr/bin/python3 -B -P -m release.verify "$unsigned_zip" \
    >"$tmp/verify.log" 2>&1 </dev/null || status=$?
  [[ $status -eq 0 ]] || {
    show "$tmp/verify.log"
    fail "verify from the release tools alone exited with $status"
  }
  expect_in_verify_log "PASS notice: standard error is exactly the notice"
}

# The hash a release publishes, as dist wrote it; the symbols zip beside
# it; the commit the SBOM names, built again.
case_unsigned_rebuilt() {
  use_releases
  local zip=$unsigned_zip
  expect_verify 0 "PASS symbols: ombrix_vpn_service-$OMBRIX_TEST_VERSION-windows-x64-symbols.zip is the store" "$zip" \
    --expect-sha256 "$(cut -d ' ' -f 1 "$zip.sha256")" --rebuild --repo "$checkout"
  expect_in_verify_log "verdict: PASS, all 11 checks passed for $zip: the published hash, canonical archive, checksums, PDB, SBOM, unsigned, image, symbols, rebuild of $(git -C "$checkout" rev-parse HEAD) identical, runtime"
}

# expect_signed RUN: the dist run whose folder is RUN (its dist.log,
# tools.log, scratch/ and out/) signed a release, with $signer's certificate
# from $ca, that verifies; $zip is its archive.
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

  local fingerprint
  fingerprint=$(openssl x509 -in "$signer/cert.pem" -noout -fingerprint -sha256 | cut -d= -f2)
  expect_verify 0 "PASS signature: by CN=Ombrix VPN test signer" "$zip" --ca "$ca/cert.pem" \
    --signer-sha256 "$fingerprint"
  expect_in_verify_log "SHA256SUMS.p7s by the same signer"
  expect_password_absent "$tmp/verify.log"
  expect_verify 1 "pass --ca" "$zip"
  expect_verify 1 "not the pinned signer" "$zip" --ca "$ca/cert.pem" \
    --signer-sha256 "$(printf '0%.0s' {1..64})"
  # The exe's signature kept, the rest rewritten, the checksums made anew:
  # SHA256SUMS.p7s no longer holds.
  mkdir "$tmp/rewritten"
  unzip -q "$zip" -d "$tmp/rewritten"
  echo " " >>"$tmp/rewritten/ombrix_vpn_service.cdx.json"
  (cd "$tmp/rewritten" && sha256sum "${release_files[@]}" >SHA256SUMS)
  "${pack_zip[@]}" "$tmp/rewritten.zip" "$tmp/rewritten" \
    "${release_files[@]}" SHA256SUMS SHA256SUMS.p7s
  expect_verify 1 "FAIL signature: the detached signature's signature does not verify" \
    "$tmp/rewritten.zip" --ca "$ca/cert.pem"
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
# a file: signed, verified, and the password and the settings kept from
# every program dist started.
case_signed_pem() {
  use_releases
  expect_signed "$releases/signed"
  expect_no_secret_started "$releases/signed"
}

# The unsigned rebuild of the commit is the signed exe, as signed.
case_signed_pem_rebuilt() {
  use_releases
  expect_verify 0 "PASS rebuild: $(git -C "$checkout" rev-parse HEAD) built again gives the same exe (as signed)" \
    "$signed_zip" --ca "$ca/cert.pem" --rebuild --repo "$checkout"
}

# Time-stamped by a throwaway TSA on 127.0.0.1: verify reports the time and
# the TSA when given the TSA's CA, and asks for it when not.
case_signed_timestamped() {
  new_checkout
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
  "${tsa_server[@]}" "$tsa/tsa.cnf" >"$tsa/url" &
  # (the case's subshell ends with it)
  tsa_pid=$!
  trap 'kill "$tsa_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
  until [[ -n $url ]]; do
    sleep 0.1
    url=$(cat "$tsa/url")
  done
  run_dist "$tmp/out" OMBRIX_SIGN_CERT="$signer/cert.pem" OMBRIX_SIGN_KEY="$signer/key.pem" \
    OMBRIX_SIGN_PASSWORD_FILE="$signer/password" OMBRIX_SIGN_TIMESTAMP_URL="$url"
  expect_dist_passed
  ! grep -q "no time stamp" "$tmp/dist.log" || fail "dist said a time-stamped release has none"
  zip=$(the_zip "$tmp/out")
  expect_verify 0 "PASS time stamp: by CN=Ombrix test TSA at" "$zip" --ca "$ca/cert.pem" \
    --tsa-ca "$tsa/ca.pem" --require-timestamp
  expect_verify 1 "--tsa-ca" "$zip" --ca "$ca/cert.pem"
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

# --- Settings refused before anything is built --------------------------------

# row NAME COMMAND...: one row of a table: COMMAND runs in a subshell of
# its own, and the row's result is printed; end_of_table fails the case if
# any row failed.
failed_rows=()
row() {
  local name=$1
  shift
  # Not run as a condition, which would switch errexit off inside.
  set +e
  (
    set -e
    "$@"
  )
  local result=$?
  set -e
  if [[ $result -eq 0 ]]; then
    echo "  PASS row $name"
  else
    echo "  FAIL row $name"
    failed_rows+=("$name")
  fi
}

end_of_table() {
  [[ ${#failed_rows[@]} -eq 0 ]] || fail "rows that failed: ${failed_rows[*]}"
}

# rejects_in OUT_DIR MESSAGE NAME=value...: dist.sh, writing to OUT_DIR,
# stops before building, with just that message (so it never said it was
# building), leaves the output folder as it was (or, if there was none, an
# empty one) and no temporary file, and writes the password nowhere. Each
# row has a temporary folder and a tools.log of its own.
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

# Settings that stop dist.sh before it builds, one a row, all against one
# checkout and one signer.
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
  # A password put in the file's setting by mistake is not shown (rejects
  # looks for it in everything dist wrote).
  row password-as-password-file rejects "OMBRIX_SIGN_PASSWORD_FILE names a file that does not exist" \
    OMBRIX_SIGN_CERT="$signer/cert.pem" "$key" OMBRIX_SIGN_PASSWORD_FILE="$password"

  # A repository URL the SBOM cannot name, with a password that the
  # refusal does not repeat.
  row source-url-with-query rejects "the SBOM cannot name the source repository: https://example.invalid/o.git?ref=main: a repository URL with a query or fragment; set OMBRIX_DIST_SOURCE_URL to a URL it can name" \
    OMBRIX_DIST_SOURCE_URL="https://user:$password@example.invalid/o.git?ref=main"

  row output-folder-is-a-file rejects_in "$tmp/a-file/dist" \
    "cannot make the output folder $tmp/a-file/dist (OMBRIX_DIST_DIR): Not a directory"
  # Not writable even for root.
  row output-folder-not-writable rejects_in /proc/self \
    "cannot write to the output folder /proc/self (OMBRIX_DIST_DIR)"

  # An unsigned run does not silently replace a signed archive: refused
  # before the build (dist configures first, for the archive's name).
  local signed_name
  signed_name=$(basename "$signed_zip")
  mkdir "$tmp/signed-there"
  cp "$signed_zip" "$tmp/signed-there/"
  row unsigned-over-signed rejects_in "$tmp/signed-there" \
    "$tmp/signed-there/$signed_name is signed and this run is not: remove it first to replace it with an unsigned one"
  cmp -s "$signed_zip" "$tmp/signed-there/$signed_name" || fail "the signed archive was changed"

  # A release-named archive comes from a commit only. (Last: the checkout
  # is changed.)
  echo "// changed" >>"$checkout/src/main.cpp"
  : >"$checkout/new file.txt"
  row uncommitted-changes rejects "the source tree has uncommitted changes (src/main.cpp, \"new file.txt\"): commit them, or set OMBRIX_DIST_UNCOMMITTED=1 for an archive named as uncommitted"
  end_of_table
}

# A tree with changes gives an archive when asked, named as uncommitted;
# a signed archive of the commit beside it is not one that it replaces.
case_uncommitted_archive() {
  shared_releases
  new_checkout
  echo "// changed" >>"$checkout/src/main.cpp"
  : >"$checkout/new file.txt"
  mkdir "$tmp/out"
  cp "$signed_zip" "$tmp/out/"
  run_dist "$tmp/out" OMBRIX_DIST_UNCOMMITTED=1
  expect_dist_passed
  expect_in_log "note: the source tree has uncommitted changes"
  cmp -s "$signed_zip" "$tmp/out/$(basename "$signed_zip")" || fail "the signed archive was changed"
  rm "$tmp/out/$(basename "$signed_zip")"
  the_zip "$tmp/out" -uncommitted >/dev/null
}

# --- The secret ---------------------------------------------------------------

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

# --- Reproducible ---------------------------------------------------------------

# The same commit built again, from another checkout and folder, time zone
# and umask, gives the shared release's bytes: unsigned, and signed with RSA
# and no time-stamp server (the signing time is the commit's).
case_reproducible() {
  use_releases
  local shared=$checkout
  copy_checkout
  # With a changed source that the index hides, and the caller's
  # compilers, flags and settings: the release is the commit's.
  echo "// not the commit's" >>"$checkout/src/main.cpp"
  git -C "$checkout" update-index --skip-worktree src/main.cpp
  printf '%s\n' '__attribute__((used)) static const char injected[] = "injected";' >"$tmp/evil.h"
  (cd / && umask 077 && run_dist "$tmp/second" TZ=Pacific/Kiritimati \
    CXXFLAGS="-include $tmp/evil.h" CFLAGS="-include $tmp/evil.h" LDFLAGS=-s \
    CC=/bin/false CXX=/bin/false CMAKE_BUILD_TYPE=Debug LIBRARY_PATH="$tmp" \
    OMBRIX_WINEPREFIX="$tmp/prefix" && expect_dist_passed)
  cmp "$unsigned_zip" "$(the_zip "$tmp/second")" || fail "two archives of the same commit differ"
  # The shared releases' two runs left their checkout as git sees it, and
  # so did this one in its copy; none wrote byte code there (which git
  # would ignore). (git may refresh an index it reads; not the shared one.)
  local folder
  for folder in "$shared" "$checkout"; do
    [[ -z $(git --no-optional-locks -C "$folder" status --porcelain) ]] ||
      fail "dist left changes in $folder: $(git --no-optional-locks -C "$folder" status --porcelain | paste -sd ' ')"
    [[ -z $(find "$folder" -name __pycache__) ]] ||
      fail "dist wrote byte code into $folder: $(find "$folder" -name __pycache__)"
  done
}

case_reproducible_signed() {
  use_releases
  copy_checkout
  pem_settings
  run_dist "$tmp/second" "${pem[@]}"
  expect_dist_passed
  cmp "$signed_zip" "$(the_zip "$tmp/second")" ||
    fail "two RSA-signed archives of the same commit differ"
}

# --- Verify refuses what it cannot prove -----------------------------------------

release_files=(ombrix_vpn_service.exe ombrix_vpn_service.pdb
  ombrix_vpn_service.cdx.json ombrix_vpn_service.spdx.json THIRD-PARTY-NOTICES.txt)

# forge NAME EXE PDB: an archive of those files, consistent with itself: the
# genuine SBOM made to name EXE, the genuine notices, and checksums that
# match them all.
forge() {
  local name=$1 folder=$tmp/forge-$1
  mkdir -p "$folder"
  cp "$tmp/genuine/ombrix_vpn_service.cdx.json" "$tmp/genuine/ombrix_vpn_service.spdx.json" \
    "$tmp/genuine/THIRD-PARTY-NOTICES.txt" "$folder/"
  cp "$2" "$folder/ombrix_vpn_service.exe"
  cp "$3" "$folder/ombrix_vpn_service.pdb"
  "${python[@]}" "$root/tests/dist/sbom_for.py" "$folder/ombrix_vpn_service.cdx.json" \
    "$folder/ombrix_vpn_service.exe"
  (cd "$folder" && sha256sum "${release_files[@]}" >SHA256SUMS)
  "${pack_zip[@]}" "$tmp/$name.zip" "$folder" "${release_files[@]}" SHA256SUMS
  echo "$tmp/$name.zip"
}

# The genuine files, from the shared unsigned release.
genuine() {
  shared_releases
  genuine_zip=$unsigned_zip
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
  "${pack_zip[@]}" "$tmp/other-sbom.zip" "$tmp/forge-other-sbom" \
    "${release_files[@]}" SHA256SUMS
  expect_verify 1 "FAIL SBOM: ombrix_vpn_service.cdx.json describes another exe" \
    "$tmp/other-sbom.zip"
  # An SPDX file that describes another exe, or leaves out a part that the
  # CycloneDX file lists, with checksums to match.
  local forgery edit
  for forgery in 'other-spdx-exe:describes another exe' \
    'fewer-spdx-files:and ombrix_vpn_service.cdx.json do not list the same parts'; do
    forge "${forgery%%:*}" "$files/ombrix_vpn_service.exe" "$files/ombrix_vpn_service.pdb" >/dev/null
    case ${forgery%%:*} in
      other-spdx-exe) edit='document["packages"][0]["checksums"][0]["checksumValue"] = "0" * 64' ;;
      fewer-spdx-files) edit='document["files"].pop()' ;;
    esac
    "${python[@]}" -c 'import json, sys
path = sys.argv[1]
document = json.load(open(path))
'"$edit"'
json.dump(document, open(path, "w"))' "$tmp/forge-${forgery%%:*}/ombrix_vpn_service.spdx.json"
    (cd "$tmp/forge-${forgery%%:*}" && sha256sum "${release_files[@]}" >SHA256SUMS)
    "${pack_zip[@]}" "$tmp/${forgery%%:*}.zip" "$tmp/forge-${forgery%%:*}" \
      "${release_files[@]}" SHA256SUMS
    expect_verify 1 "FAIL SBOM: ombrix_vpn_service.spdx.json ${forgery#*:}" \
      "$tmp/${forgery%%:*}.zip"
  done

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
    --ca "$ca/cert.pem"
}

# The commit a release names, built again, must give its files: the shared
# release, made to name a commit one source byte apart from its own, is
# refused.
case_verify_rebuild_refuses_another_source() {
  genuine
  copy_checkout
  local built named
  built=$(git -C "$checkout" rev-parse HEAD)
  echo "// one byte more" >>"$checkout/src/main.cpp"
  git -C "$checkout" -c user.name=test -c user.email=test@example.invalid \
    commit -q -am "another source"
  named=$(git -C "$checkout" rev-parse HEAD)
  mkdir "$tmp/renamed"
  unzip -q "$genuine_zip" -d "$tmp/renamed"
  local was
  was=$("${python[@]}" - "$tmp/renamed/ombrix_vpn_service.cdx.json" "$named" <<'PYTHON'
import json, sys
with open(sys.argv[1]) as file:
    document = json.load(file)
commit = document["metadata"]["component"]["pedigree"]["commits"][0]
print(commit["uid"])
commit["uid"] = sys.argv[2]
with open(sys.argv[1], "w") as file:
    json.dump(document, file, indent=2)
PYTHON
  )
  [[ $was == "$built" ]] || fail "the shared release names $was, not its checkout's $built"
  (cd "$tmp/renamed" && sha256sum "${release_files[@]}" >SHA256SUMS)
  "${pack_zip[@]}" "$tmp/renamed.zip" "$tmp/renamed" "${release_files[@]}" SHA256SUMS
  expect_verify 1 "FAIL rebuild: $named built again gives another release" \
    "$tmp/renamed.zip" --rebuild --repo "$checkout"
  expect_in_verify_log "ombrix_vpn_service.exe differs at byte"
}

# Without bubblewrap, no verdict: nothing could be run contained.
case_verify_needs_bubblewrap() {
  genuine
  # Every program on PATH but bwrap, the first of each name.
  mkdir "$tmp/bin"
  local program name links=()
  local -A seen=([bwrap]=1)
  for program in /usr/bin/* /bin/*; do
    name=${program##*/}
    [[ -z ${seen[$name]-} ]] || continue
    seen[$name]=1
    links+=("$program")
  done
  ln -s "${links[@]}" "$tmp/bin/"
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
# is refused, in a folder it sees.
case_contained_run_cannot_touch_host() {
  local marker=$tmp/host/contained-marker said
  mkdir -p "$tmp/host"
  "$build/wine" "$build/tests/windows/marker_writer.exe" "$marker" >/dev/null
  [[ -e $marker ]] || fail "the marker writer wrote nothing even uncontained"
  rm -f "$marker"
  said=$("$contained_run" --read "$tmp/host" --read "$build/wine" \
    --read "$build/tests/windows/marker_writer.exe" -- "$build/wine" \
    "$build/tests/windows/marker_writer.exe" "$marker" 2>&1) || true
  [[ $said == *"marker_writer: could not write"* ]] ||
    fail "the contained marker writer did not run and fail: $said"
  [[ ! -e $marker ]] || fail "a contained program wrote to the host"
}

# Every case, with what it needs besides a temporary folder of its own:
#   releases  the shared releases (OMBRIX_TEST_RELEASES), which CTest's
#             test dist.releases makes first, once a run
#   wine      the build's own Wine prefix, which CTest lends to one test at
#             a time (verify runs the exe in a prefix of its own, in its
#             sandbox, and needs no lock)
#   -         nothing more
# tests/dist/CMakeLists.txt registers a CTest test for each, from --list. A
# case defined above and not here fails every run, and so does a name here
# with no case, since neither would otherwise be seen.
declare -A needs=(
  # Archives made and verified.
  [unsigned]=releases [unsigned-verified]=releases [unsigned-rebuilt]=releases
  [signed-pem]=releases [signed-pem-rebuilt]=releases
  [signed-timestamped]=- [uncommitted-archive]=releases
  # Forgeries refused, and the containment of what verify runs.
  [verify-refuses-forgeries]=releases [verify-refuses-wrong-purpose]=releases
  [verify-rebuild-refuses-another-source]=releases
  [verify-needs-bubblewrap]=releases [verify-exit-statuses]=-
  [contained-run-cannot-touch-host]=wine
  # Settings refused before the build, and the signing password kept secret.
  [rejects]=releases
  [password-reaches-no-program]=- [password-left-nowhere-when-killed]=-
  # The same commit gives the same archive, unsigned and signed.
  [reproducible]=releases [reproducible-signed]=releases
)

list_cases() {
  local name
  for name in "${!needs[@]}"; do
    echo "$name ${needs[$name]}"
  done | LC_ALL=C sort
}

# Runs the cases named, or every case; each runs in a subshell of its own,
# with a fresh temporary folder.
main() {
  local defined listed chosen name status=0 problems=
  defined=$(declare -F | sed -n 's/^declare -f case_//p' | tr _ - | LC_ALL=C sort)
  listed=$(list_cases | cut -d ' ' -f 1)
  for name in $(comm -23 <(echo "$defined") <(echo "$listed")); do
    problems+="FAIL $name: not in the table of $0, so no test would run it"$'\n'
  done
  for name in $(comm -13 <(echo "$defined") <(echo "$listed")); do
    problems+="FAIL $name: in the table of $0, but no such case"$'\n'
  done
  # CTest's tests were registered from the list as it was when the build
  # was configured: any case since would not be run.
  if [[ -n ${OMBRIX_TEST_CASES_SHA256-} &&
    $(list_cases | sha256sum | cut -d ' ' -f 1) != "$OMBRIX_TEST_CASES_SHA256" ]]; then
    problems+="FAIL: the cases of $0 are not those CTest registered: configure the build again"$'\n'
  fi
  if [[ -n $problems ]]; then
    printf '%s' "$problems"
    status=1
  fi
  if [[ ${1-} == --list ]]; then
    [[ $status -eq 0 ]] || exit 1
    list_cases
    exit 0
  fi
  : "${build:?OMBRIX_BUILD_DIR must name the Windows build folder}"
  case ${1-} in
    --releases | --releases-unchanged)
      [[ $# -eq 2 ]] || {
        echo "usage: $0 $1 DIR" >&2
        exit 2
      }
      if [[ $1 == --releases ]]; then make_releases "$2"; else releases_unchanged "$2"; fi
      exit "$status"
      ;;
  esac
  if [[ $# -gt 0 ]]; then
    for name in "$@"; do
      grep -qx -- "$name" <<<"$defined" || {
        echo "usage: $0 [CASE... | --list | --releases DIR | --releases-unchanged DIR]; cases: $(echo "$defined" | paste -sd ' ')" >&2
        exit 2
      }
    done
    chosen=$*
  else
    chosen=$defined
  fi
  # Run by hand, the shared releases are made here first, for these cases.
  if [[ -z ${OMBRIX_TEST_RELEASES-} ]]; then
    for name in $chosen; do
      [[ ${needs[$name]-} == releases ]] || continue
      local made
      made=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-dist-releases.XXXXXX")
      # shellcheck disable=SC2064 # the name is fixed now
      trap "rm -rf '$made'" EXIT
      echo "making the shared releases in $made..." >&2
      (make_releases "$made/releases") || exit 1
      export OMBRIX_TEST_RELEASES=$made/releases
      break
    done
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
