#!/usr/bin/env bash
# The releases that the release tests share, made once a run (CTest's
# fixture dist.releases) and only read by the cases:
#   releases.sh DIR              makes them in DIR (replacing what an
#                                earlier run made there, and nothing else)
#   releases.sh --unchanged DIR  DIR still holds what releases.sh made
# What they are is described in lib.sh. Beside them, releases.json names
# the unsigned and the signed archive and their checkout, for the test
# programs that are not suites of lib.sh (tests/release/verify_cases.py).
# OMBRIX_BUILD_DIR and OMBRIX_TEST_VERSION as for the suites.
# shellcheck source=tests/dist/lib.sh
source "$(dirname "$0")/lib.sh"

# make_releases DIR: both made at once; DIR is replaced if an earlier make
# left it, and never otherwise.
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
  local pid_unsigned pid_signed unmade=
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
  # The signer is made while the unsigned release builds, and a software
  # token that holds its key, its certificate and an expired one.
  make_signer
  issued expired 20200101000000Z 20210101000000Z "${code_signing[@]}"
  make_token "$dir/token" cert expired
  (
    tmp=$dir/signed
    setup
    signer=$dir/signer
    pem_settings
    run_dist "$tmp/out" "${pem[@]}"
    expect_dist_passed
  ) &
  pid_signed=$!
  wait "$pid_unsigned" || unmade+=" unsigned"
  wait "$pid_signed" || unmade+=" signed"
  [[ -z $unmade ]] || fail "the shared releases were not made:$unmade"
  OMBRIX_TEST_RELEASES=$dir shared_releases
  "${python[@]}" -c 'import json, sys
keys = ("unsigned", "signed", "checkout")
json.dump(dict(zip(keys, sys.argv[1:])), sys.stdout, indent=2)' \
    "$unsigned_zip" "$signed_zip" "$dir/checkout" >"$dir/releases.json"
  folder_state "$dir" >"$dir/contents.state"
}

# releases_unchanged DIR: no case wrote to the shared releases.
releases_unchanged() {
  local dir=$1
  [[ -f $dir/$releases_mark && -f $dir/contents.state ]] || fail "$dir holds no shared releases"
  diff <(cat "$dir/contents.state") <(folder_state "$dir") >&2 ||
    fail "the shared releases in $dir were changed by a case"
}

: "${build:?OMBRIX_BUILD_DIR must name the Windows build folder}"
if [[ $# -eq 1 && $1 != --* ]]; then
  make_releases "$1"
elif [[ $# -eq 2 && $1 == --unchanged ]]; then
  releases_unchanged "$2"
else
  echo "usage: $0 DIR | --unchanged DIR" >&2
  exit 2
fi
