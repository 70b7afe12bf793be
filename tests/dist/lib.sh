# What the release tests' suites share (sourced by each, and by
# releases.sh): the committed copy of the working tree that dist builds
# from, the shims that log what dist starts, the throwaway signer and CA,
# running dist and verify and what is expected of them, the shared
# releases, and the runner of a suite's cases.
#
# A suite is a file of case_ functions, a table "needs" of its cases (each
# with what it needs besides a temporary folder of its own), and a last line
# `run_suite "$@"`; run, it takes
#   SUITE [CASE...]   runs the cases named, or every case, and prints
#                     "PASS <case>" or "FAIL <case>" for each
#   SUITE --list      the cases, one a line, each followed by what it needs
# Run by CTest in the Windows build: tests/dist/CMakeLists.txt registers a
# test for each case of each suite's --list, and sets OMBRIX_BUILD_DIR (the
# build's folder, for verify and its checks under Wine), OMBRIX_TEST_VERSION
# (the version the tests expect), OMBRIX_TEST_CASES_SHA256 (the hash of the
# list it registered) and, for the cases that read them,
# OMBRIX_TEST_RELEASES (the shared releases' folder, which releases.sh
# makes). Run by hand without it, the shared releases are made first, once
# for all the cases named. Each case works in a temporary folder of its
# own, removed at its end: dist runs from a committed copy of the working
# tree there, and the certificates are throwaway ones made there. The
# shared releases are only read: a case that changes a checkout or a CA
# works on a copy.
# shellcheck shell=bash
# shellcheck disable=SC2030,SC2031 # each run's settings stay in its subshell
# shellcheck disable=SC2034 # the suites that source this use its values
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# -B: nothing byte-compiled is written into the checkout.
python=(/usr/bin/python3 -B)
# The release tools under test, each named here once: dist.sh by its place
# in a checkout (a release is built by the checkout's own copy), the rest in
# this tree.
dist_in_checkout=release/dist/dist.sh
# The package release of this tree, as make verify runs it.
release_tool=(env PYTHONPATH="$root" /usr/bin/python3 -B -P -m)
verify=("${release_tool[@]}" release.verify)
package=("${release_tool[@]}" release.dist.package)
build_env=("${release_tool[@]}" release.build_env)
make_shared_releases=$root/tests/dist/releases.sh
build=${OMBRIX_BUILD_DIR-}
# What the test checkouts' remote URL holds before its host, as a token
# would be: the SBOMs name the repository without it.
remote_token=oauth2:not-for-the-sbom-7c41

# Settings from the caller's environment must not change what is tested.
unset OMBRIX_DIST_DIR OMBRIX_DIST_UNCOMMITTED OMBRIX_DIST_SOURCE_URL OMBRIX_SIGN_CERT OMBRIX_SIGN_KEY \
  OMBRIX_SIGN_PKCS12 OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_PASSWORD \
  OMBRIX_SIGN_PKCS11_MODULE OMBRIX_SIGN_PIN_FILE OMBRIX_SIGN_PIN \
  OMBRIX_SIGN_URL OMBRIX_SIGN_TIMESTAMP_URL OMBRIX_SIGN_ALLOW_NO_EKU SOFTHSM2_CONF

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

# The shared releases, made by releases.sh: an unsigned one into a folder
# whose name has a backslash and a line break (which sha256sum escapes when
# it names a file), where links to a file and to a folder elsewhere waited
# at the outputs' names; and one signed with a PEM certificate and key, the
# password from a file. Each run's folder keeps its log and its tools.log.
# Beside them, in token/, a software token (see make_token) that holds the
# signed release's key, its certificate and an expired one.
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
# status to $status.
run_verify() {
  status=0
  "${verify[@]}" "$@" >"$tmp/verify.log" 2>&1 </dev/null || status=$?
  show "$tmp/verify.log"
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

# make_signer: a throwaway code-signing certificate (valid for two days
# from now) for an encrypted key (RSA, or ECDSA P-256 when signer_algorithm
# is ec), issued by a throwaway CA ($ca/cert.pem), and the same pair in a
# PKCS#12 file, all under the same password.
password=
signer_algorithm=rsa
make_signer() {
  local algorithm=(-algorithm RSA -pkeyopt rsa_keygen_bits:2048)
  [[ $signer_algorithm != ec ]] || algorithm=(-algorithm EC -pkeyopt ec_paramgen_curve:P-256)
  mkdir -p "$signer"
  password=test-$(/usr/bin/openssl rand -hex 12)
  (umask 077 && printf '%s\n' "$password" >"$signer/password" &&
    cp "$signer/password" "$signer/password-again")
  /usr/bin/openssl genpkey "${algorithm[@]}" -aes-256-cbc \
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

# --- A software token ---------------------------------------------------------

# SoftHSM2's PKCS#11 module, and OpenSC's module that logs every call it
# passes on to another (PKCS11SPY names it; PKCS11SPY_OUTPUT the log).
softhsm_module=/usr/lib/softhsm/libsofthsm2.so
spy_module=$(dpkg -L opensc-pkcs11 | grep -m 1 '/pkcs11-spy\.so$')
# The key's URI in a token that make_token made, and its certificate's.
token_key_uri='pkcs11:token=release;object=signing-key'
token_cert_uri='pkcs11:token=release;object=signing-key;type=cert'

# token_in DIR: DIR/softhsm2.conf names the token folder DIR/tokens.
token_in() {
  printf '%s\n' "directories.tokendir = $1/tokens" objectstore.backend=file \
    log.level=ERROR >"$1/softhsm2.conf"
}

# make_token DIR CERT...: a SoftHSM2 token labelled "release" in DIR (see
# token_in), its PIN in DIR/pin, holding the signer's key as
# "signing-key" and each certificate of the signer's, named by its file
# (without .pem); the one named cert is the key's, "signing-key" too.
make_token() {
  local dir=$1 name label pin
  shift
  mkdir -p "$dir/tokens"
  token_in "$dir"
  pin=pin-$(/usr/bin/openssl rand -hex 8)
  (umask 077 && printf '%s\n' "$pin" >"$dir/pin")
  export SOFTHSM2_CONF=$dir/softhsm2.conf
  softhsm2-util --init-token --free --label release --pin "$pin" --so-pin "so-$pin" >/dev/null
  /usr/bin/openssl pkey -in "$signer/key.pem" -passin "file:$signer/password" -out "$dir/key.p8"
  softhsm2-util --import "$dir/key.p8" --token release --label signing-key --id 01 \
    --pin "$pin" >/dev/null
  rm "$dir/key.p8"
  for name in "$@"; do
    label=$name
    [[ $name != cert ]] || label=signing-key
    /usr/bin/openssl x509 -in "$signer/$name.pem" -outform DER -out "$dir/$name.der"
    pkcs11-tool --module "$softhsm_module" --token-label release --login --pin "$pin" \
      --write-object "$dir/$name.der" --type cert --label "$label" >/dev/null
    rm "$dir/$name.der"
  done
  unset SOFTHSM2_CONF
}

# use_token FROM: a copy of the token that make_token made in FROM, in
# $tmp/token, for this run to change as logging in may; $token_pin is its
# PIN, and token_settings the settings that name its module and PIN.
use_token() {
  mkdir -p "$tmp/token"
  cp -a "$1/tokens" "$1/pin" "$tmp/token/"
  token_in "$tmp/token"
  token_pin=$(cat "$tmp/token/pin")
  token_settings=(SOFTHSM2_CONF="$tmp/token/softhsm2.conf" OMBRIX_SIGN_PKCS11_MODULE="$softhsm_module"
    OMBRIX_SIGN_PIN_FILE="$tmp/token/pin")
}

# folder_state DIR: every file, folder and link below DIR, with its mode,
# its target or its SHA-256: equal twice when nothing there changed.
folder_state() {
  (cd "$1" && find . -path ./contents.state -prune -o -printf '%y %m %p -> %l\n' | LC_ALL=C sort &&
    find . -type f ! -path ./contents.state -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# --- Side by side -----------------------------------------------------------

# row NAME COMMAND...: starts one row of a table: COMMAND runs in a subshell
# of its own, side by side with the other rows, with $tmp a folder of its
# own ($tmp/rows/NAME: its dist.log, verify.log, scratch/ and out/) and the
# caller's standard input. end_of_table waits for every row, prints each
# one's result in the table's order (and what a failed one said), and fails
# the case if any row failed. Whatever rows share is made before the first
# starts, and only read by them.
row_names=()
row_pids=()
row() {
  local name=$1 folder=$tmp/rows/$1
  shift
  mkdir -p "$folder/scratch"
  # Not run as a condition, which would switch errexit off inside; the
  # explicit redirection keeps the caller's standard input, which a
  # background job would otherwise get as /dev/null.
  (
    tmp=$folder
    "$@"
  ) <&0 >"$folder/said" 2>&1 &
  row_names+=("$name")
  row_pids+=($!)
}

end_of_table() {
  local index failed=()
  for index in "${!row_names[@]}"; do
    if wait "${row_pids[index]}"; then
      echo "  PASS row ${row_names[index]}"
    else
      echo "  FAIL row ${row_names[index]}"
      show "$tmp/rows/${row_names[index]}/said"
      failed+=("${row_names[index]}")
    fi
  done
  row_names=()
  row_pids=()
  [[ ${#failed[@]} -eq 0 ]] || fail "rows that failed: ${failed[*]}"
}

# --- The runner -------------------------------------------------------------

suite=$(basename "$0")

# The suite's cases, from its table "needs", one a line with what it needs.
list_cases() {
  local name
  # shellcheck disable=SC2154 # each suite's own table
  for name in "${!needs[@]}"; do
    echo "$name ${needs[$name]}"
  done | LC_ALL=C sort
}

# run_suite ARGUMENT...: what the suite was asked (see the top): runs the
# cases named, or every case; each runs in a subshell of its own, with a
# fresh temporary folder. A case defined and not in the table fails every
# run, and so does a name in the table with no case, since neither would
# otherwise be seen; so does a table other than the one CTest registered.
run_suite() {
  local defined listed chosen name status=0 problems=
  defined=$(declare -F | sed -n 's/^declare -f case_//p' | tr _ - | LC_ALL=C sort)
  listed=$(list_cases | cut -d ' ' -f 1)
  for name in $(comm -23 <(echo "$defined") <(echo "$listed")); do
    problems+="FAIL $name: not in the table of $suite, so no test would run it"$'\n'
  done
  for name in $(comm -13 <(echo "$defined") <(echo "$listed")); do
    problems+="FAIL $name: in the table of $suite, but no such case"$'\n'
  done
  # CTest's tests were registered from the list as it was when the build
  # was configured: any case since would not be run.
  if [[ -n ${OMBRIX_TEST_CASES_SHA256-} &&
    $(list_cases | sha256sum | cut -d ' ' -f 1) != "$OMBRIX_TEST_CASES_SHA256" ]]; then
    problems+="FAIL: the cases of $suite are not those CTest registered: configure the build again"$'\n'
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
  if [[ $# -gt 0 ]]; then
    for name in "$@"; do
      grep -qx -- "$name" <<<"$defined" || {
        echo "usage: $suite [CASE... | --list]; cases: $(echo "$defined" | paste -sd ' ')" >&2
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
      "$make_shared_releases" "$made/releases" || exit 1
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
