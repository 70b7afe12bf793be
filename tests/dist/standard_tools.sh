#!/usr/bin/env bash
# The README's recipe for checking a release with standard tools alone, run
# as the README writes it, on a signed and time-stamped release and on
# copies of it changed as an attacker would change them:
#   standard_tools.sh ZIP CA.pem TSA-CA.pem [README]
# ZIP is a release that dist.sh made, signed and time-stamped, with the
# ZIP.sha256 it wrote beside it; CA.pem issued its signer's certificate and
# TSA-CA.pem its time-stamp server's; README (default: the checkout's
# README.md) holds the recipe: the indented code blocks between the lines
# "<!-- standard-tools:NAME -->" and "<!-- standard-tools:end -->", which
# read the shell variables zip, sha256, ca and tsa_ca. Prints "PASS <case>"
# or "FAIL <case>: <reason>" for each case; exits 0 when all passed, 1 when
# one failed, 2 on a usage error.

# shellcheck disable=SC2317 # the cases are called by name, from the loop at the end
set -euo pipefail
# set -e holds in command substitutions too, where each case runs.
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $# -lt 3 || $# -gt 4 ]]; then
  sed -n '2,/^$/{s/^# \{0,1\}//p}' "$0" >&2
  exit 2
fi
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
absolute() {
  [[ -f $1 ]] || fail "$1 is not a file"
  echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
}
given_zip=$(absolute "$1")
given_ca=$(absolute "$2")
given_tsa_ca=$(absolute "$3")
readme=$(absolute "${4:-$root/README.md}")
zip_name=$(basename "$given_zip")
read -r genuine_sha256 published_name <"$given_zip.sha256" ||
  fail "$given_zip.sha256 cannot be read"
[[ $published_name == "$zip_name" ]] || fail "$given_zip.sha256 names $published_name"

# block NAME: the README's code block of that name, unindented.
block() {
  local line state=before text=
  while IFS= read -r line; do
    case $state:$line in
      before:"<!-- standard-tools:$1 -->") state=in ;;
      in:"<!-- standard-tools:end -->") state=after ;;
      in:) text+=$'\n' ;;
      in:"    "*) text+=${line#    }$'\n' ;;
      in:*) fail "$readme: a line of the block $1 is not indented as code: $line" ;;
    esac
  done <"$readme"
  [[ $state == after && $text == *[![:space:]]* ]] ||
    fail "$readme has no code block between <!-- standard-tools:$1 --> and <!-- standard-tools:end -->"
  printf '%s' "$text"
}
every_release=$(block every-release)
time_stamped=$(block time-stamped)
not_time_stamped=$(block not-time-stamped)

work=$(mktemp -d "${TMPDIR:-/tmp}/standard-tools.XXXXXX")
trap 'rm -rf "$work"' EXIT

# fixture expired|unstamped|backdated P7S [CA.pem...]: what the cases need
# of the signature's structure, with asn1crypto: the time (seconds since
# 1970) a day after every certificate that the signature, its time stamp
# and the CAs hold has expired; or the signature without its time stamp, or
# with the stamp's time moved a second earlier (its TSA's signature then no
# longer covers it).
fixture() {
  /usr/bin/python3 -B - "$@" <<'EOF'
import datetime, sys
from asn1crypto import cms, core, pem, tsp, x509

def certificates(signed):
    return [c.chosen for c in signed["certificates"] or []]

mode, p7s = sys.argv[1:3]
info = cms.ContentInfo.load(open(p7s, "rb").read(), strict=True)
signer = info["content"]["signer_infos"][0]
token = signer["unsigned_attrs"][0]["values"][0]
if mode == "expired":
    certs = certificates(info["content"]) + certificates(token["content"])
    for path in sys.argv[3:]:
        certs += [x509.Certificate.load(der) for _, _, der in
                  pem.unarmor(open(path, "rb").read(), multiple=True)]
    latest = max(c["tbs_certificate"]["validity"]["not_after"].native
                 for c in certs)
    print(int((latest + datetime.timedelta(days=1)).timestamp()))
    sys.exit(0)
if mode == "unstamped":
    signer["unsigned_attrs"] = None
elif mode == "backdated":
    content = token["content"]["encap_content_info"]
    tst_info = content["content"].parse(tsp.TSTInfo)
    tst_info["gen_time"] = tst_info["gen_time"].native - datetime.timedelta(seconds=1)
    content["content"] = core.ParsableOctetString(tst_info.dump(force=True))
sys.stdout.buffer.write(info.dump(force=True))
EOF
}

# The genuine release, unpacked once; each case changes a copy of it.
original=$work/original
mkdir "$original"
unzip -q -d "$original" "$given_zip"
[[ -f $original/SHA256SUMS.p7s ]] || fail "$given_zip is not signed"
grep -q ':id-smime-aa-timeStampToken' < <(openssl asn1parse -inform DER \
  -in "$original/SHA256SUMS.p7s") || fail "$given_zip is not time-stamped"
expired_at=$(fixture expired "$original/SHA256SUMS.p7s" "$given_ca" "$given_tsa_ca")

# new_case: $case_dir, holding a copy of the release and the CAs under the
# names the README's example gives them; $published is its hash.
new_case() {
  case_dir=$work/cases/$1
  mkdir -p "$case_dir/changed"
  cp "$given_zip" "$case_dir/$zip_name"
  cp "$given_ca" "$case_dir/ca.pem"
  cp "$given_tsa_ca" "$case_dir/tsa-ca.pem"
  published=$genuine_sha256
}
# changed FILE: the case's archive holds FILE as the case's changed/ folder
# has it (added, or in place of the release's), and the published hash is
# the changed archive's own: only the checks after that one may stop it.
changed() {
  (cd "$case_dir/changed" && zip -q -X "$case_dir/$zip_name" "$1")
  published=$(sha256sum <"$case_dir/$zip_name" | cut -d ' ' -f 1)
}
# sums_entry_fixed FILE: SHA256SUMS lists FILE's hash as changed/ has it.
sums_entry_fixed() {
  local file=$1
  cp "$original/SHA256SUMS" "$case_dir/changed/"
  sed -i "s/^[0-9a-f]*  $file\$/$(sha256sum <"$case_dir/changed/$file" | cut -d ' ' -f 1)  $file/" \
    "$case_dir/changed/SHA256SUMS"
  changed SHA256SUMS
}

# signed_by USAGE: the case's SHA256SUMS.p7s signed as dist signs it, by a
# throwaway certificate with that extended key usage, which a throwaway CA
# (the case's other-ca.pem) issued.
signed_by() {
  local dir=$case_dir/other-signer
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  mkdir "$dir"
  openssl req -x509 "${key[@]}" -days 2 -subj "/CN=Other CA" -keyout "$dir/ca.key" \
    -out "$case_dir/other-ca.pem" 2>/dev/null
  openssl req -new "${key[@]}" -subj "/CN=Other signer" -keyout "$dir/signer.key" \
    -out "$dir/signer.csr" 2>/dev/null
  openssl x509 -req -in "$dir/signer.csr" -CA "$case_dir/other-ca.pem" -CAkey "$dir/ca.key" \
    -set_serial 2 -days 2 -out "$dir/signer.pem" 2>/dev/null -extfile <(printf '%s\n' \
      basicConstraints=CA:FALSE "keyUsage=critical,digitalSignature" "extendedKeyUsage=$1")
  openssl cms -sign -binary -noattr -nosmimecap -md sha256 -outform DER \
    -signer "$dir/signer.pem" -inkey "$dir/signer.key" -in "$original/SHA256SUMS" \
    -out "$case_dir/changed/SHA256SUMS.p7s"
  changed SHA256SUMS.p7s
}

# recipe BLOCK [TIME]: runs the block for the time stamp (or its absence),
# after the one for every release, in the case's folder, with the README's
# variables set to its files, under bash -euo pipefail, at TIME (seconds
# since 1970) or now, with the environment settings of $extra_env. Its
# output goes to recipe.log; $status is its exit status and $stopped the
# command that stopped it, empty when it ran to its end.
extra_env=()
recipe() {
  local script=$case_dir/recipe.sh
  {
    printf 'trap %q ERR\n' "printf '%s\n' \"\$BASH_COMMAND\" >stopped.txt"
    printf 'zip=%q sha256=%q ca=ca.pem tsa_ca=tsa-ca.pem\n' "$zip_name" "$published"
    printf '%s\n%s\n' "$every_release" "$1"
  } >"$script"
  local run=(env "${extra_env[@]}")
  [[ -z ${2-} ]] || run+=(TZ=UTC faketime "@$2")
  rm -f "$case_dir/stopped.txt"
  status=0
  (cd "$case_dir" && "${run[@]}" bash -euo pipefail "$script") >"$case_dir/recipe.log" 2>&1 ||
    status=$?
  stopped=
  [[ ! -f $case_dir/stopped.txt ]] || stopped=$(cat "$case_dir/stopped.txt")
}
# expect_pass / expect_stop PATTERN: the recipe ran to its end, or was
# stopped by a command matching the glob PATTERN; the reason, when not.
expect_pass() {
  local last
  last=$(grep -v '^Using configuration' "$case_dir/recipe.log" | tail -n 1)
  if [[ -n $stopped ]]; then
    echo "stopped by '$stopped': $last"
  elif [[ $status -ne 0 ]]; then
    echo "the recipe ended with status $status: $last"
  fi
}
expect_stop() {
  # shellcheck disable=SC2053 # a pattern, on purpose
  if [[ $status -eq 0 ]]; then
    echo "the recipe passed it"
  elif [[ $stopped != $1 ]]; then
    echo "expected to be stopped by '$1', stopped by '${stopped:-nothing}'"
  fi
}

# --- The cases: each prints nothing when it passed, else why not ---------

case_genuine() {
  new_case genuine
  recipe "$time_stamped"
  expect_pass
}

# After every certificate has expired, the stamps' times still prove.
case_after_expiry() {
  new_case after_expiry
  recipe "$time_stamped" "$expired_at"
  expect_pass
}

case_wrong_published_hash() {
  new_case wrong_published_hash
  published=$(printf '%s' "$published" | tr 0-9a-f 1-9a-f0)
  recipe "$time_stamped"
  expect_stop 'sha256sum -c --strict'
}

case_file_changed() {
  new_case file_changed
  printf 'changed\n' >"$case_dir/changed/THIRD-PARTY-NOTICES.txt"
  changed THIRD-PARTY-NOTICES.txt
  recipe "$time_stamped"
  expect_stop '( cd release && sha256sum -c --strict SHA256SUMS )'
}

# A DLL beside the exe would be loaded with it.
case_file_added() {
  new_case file_added
  printf 'MZ\n' >"$case_dir/changed/version.dll"
  changed version.dll
  recipe "$time_stamped"
  expect_stop 'diff - <(*'
}

# SHA256SUMS changed to match: only its signature is left to refuse it.
case_sums_changed() {
  new_case sums_changed
  printf 'changed\n' >"$case_dir/changed/THIRD-PARTY-NOTICES.txt"
  changed THIRD-PARTY-NOTICES.txt
  sums_entry_fixed THIRD-PARTY-NOTICES.txt
  recipe "$time_stamped"
  expect_stop 'openssl cms -verify *'
}

# The signer does not chain to the CA given (here, the TSA's).
case_other_ca() {
  new_case other_ca
  cp "$given_tsa_ca" "$case_dir/ca.pem"
  recipe "$time_stamped"
  expect_stop 'osslsigncode verify *'
}

# The exe's signature verifies but its stamp does not, which osslsigncode's
# exit status does not tell.
case_other_tsa_ca() {
  new_case other_tsa_ca
  cp "$given_ca" "$case_dir/tsa-ca.pem"
  recipe "$time_stamped"
  expect_stop "grep -x 'Timestamp Server Signature verification: ok' exe.txt"
}

# Not in its one encoding: what asn1parse reads is then not what openssl
# verifies.
case_signature_not_der() {
  new_case signature_not_der
  { cat "$original/SHA256SUMS.p7s" && printf '\0\0'; } >"$case_dir/changed/SHA256SUMS.p7s"
  changed SHA256SUMS.p7s
  recipe "$time_stamped"
  expect_stop 'cmp - release/SHA256SUMS.p7s'
}

case_backdated_stamp() {
  new_case backdated_stamp
  fixture backdated "$original/SHA256SUMS.p7s" >"$case_dir/changed/SHA256SUMS.p7s"
  changed SHA256SUMS.p7s
  recipe "$time_stamped"
  expect_stop 'openssl ts -verify *'
}

# The recipe for a release without a time stamp, on this one with the stamp
# taken off SHA256SUMS.p7s: it proves now, and no longer once the
# certificates have expired.
case_unstamped() {
  new_case unstamped
  fixture unstamped "$original/SHA256SUMS.p7s" >"$case_dir/changed/SHA256SUMS.p7s"
  changed SHA256SUMS.p7s
  recipe "$not_time_stamped"
  expect_pass
}

case_unstamped_after_expiry() {
  new_case unstamped_after_expiry
  fixture unstamped "$original/SHA256SUMS.p7s" >"$case_dir/changed/SHA256SUMS.p7s"
  changed SHA256SUMS.p7s
  recipe "$not_time_stamped" "$expired_at"
  expect_stop 'openssl cms -verify *'
}

# Signed by another CA's certificate that is not for code signing: the
# chain alone (-purpose any) would accept it.
case_signer_not_code_signing() {
  new_case signer_not_code_signing
  signed_by serverAuth
  cp "$case_dir/other-ca.pem" "$case_dir/ca.pem"
  recipe "$not_time_stamped"
  expect_stop "grep -w 'Code Signing'"
}

# Signed by a code-signing certificate of a CA that the system trusts, not
# of the CA given.
case_system_ca_not_trusted() {
  new_case system_ca_not_trusted
  signed_by codeSigning
  mkdir "$case_dir/system-cas"
  cp "$case_dir/other-ca.pem" "$case_dir/system-cas/"
  openssl rehash "$case_dir/system-cas"
  extra_env=(SSL_CERT_DIR="$case_dir/system-cas")
  recipe "$not_time_stamped"
  expect_stop 'openssl cms -verify *'
}

cases=(genuine after_expiry wrong_published_hash file_changed file_added
  sums_changed other_ca other_tsa_ca signature_not_der backdated_stamp
  unstamped unstamped_after_expiry signer_not_code_signing
  system_ca_not_trusted)
failed=0
for name in "${cases[@]}"; do
  # Each case in a subshell of its own, stopped by its first failure (set
  # -e again in there: a subshell inherits the set +e that keeps this loop
  # going).
  set +e
  reason=$(set -e; "case_$name" 2>&1)
  status=$?
  set -e
  [[ $status -eq 0 ]] || reason="the case could not run (status $status): $reason"
  if [[ -z $reason ]]; then
    echo "PASS $name"
  else
    echo "FAIL $name: ${reason//$'\n'/ }"
    failed=1
  fi
done
exit "$failed"
