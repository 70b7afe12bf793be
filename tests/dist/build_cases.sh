#!/usr/bin/env bash
# The release built (make dist, unsigned) and verified: the shared unsigned
# release, its outputs, SBOMs and symbol store; verified as it is, with its
# published hash and built again; an archive of uncommitted changes; the
# same commit built again giving the same bytes, from another checkout and
# from two clones of local repositories. A suite of lib.sh:
#   build_cases.sh [CASE... | --list]
# shellcheck disable=SC2317 # the cases are called by name, from run_suite
# shellcheck disable=SC2030,SC2031 # each run's settings stay in its subshell
# shellcheck source=tests/dist/lib.sh
source "$(dirname "$0")/lib.sh"

# The shared unsigned release: each link that waited at an output's name is
# replaced, and what it pointed to is left alone; the symbol store holds its
# exe and PDB; the SBOMs name the commit, and no token.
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
}

# The shared unsigned release verified by verify from a tree of the release
# tools and the build helpers alone (verify needs nothing of the tests):
# every check passes, the contained run too; without a published hash or a
# rebuild, the verdict says what that leaves unproved.
case_unsigned_verified() {
  use_releases
  # Where the sandbox's user may reach them, as in a checkout.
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
  expect_in_verify_log "PASS notice: standard error is exactly the record's notice"
  expect_in_verify_log "no published hash given, not rebuilt"
  expect_in_verify_log "note: this proves the archive consistent with itself, not where it came from"
}

# expect_passed CHECK...: verify passed, each CHECK among the checks that
# passed, and none failed.
expect_passed() {
  local check
  [[ $status -eq 0 ]] || fail "verify exited with $status"
  for check in "$@"; do
    grep -qF -- "PASS $check" "$tmp/verify.log" || fail "verify did not say: PASS $check"
  done
  ! grep -q '^FAIL ' "$tmp/verify.log" || fail "verify said: $(grep '^FAIL ' "$tmp/verify.log")"
  expect_in_verify_log "verdict: PASS"
}

# The hash a release publishes, as dist wrote it; the symbols zip beside
# it; the commit the SBOM names, built again: every check passes.
case_unsigned_rebuilt() {
  use_releases
  local zip=$unsigned_zip
  run_verify "$zip" --expect-sha256 "$(cut -d ' ' -f 1 "$zip.sha256")" --rebuild --repo "$checkout"
  expect_passed "archive: read once" "entries:" "checksums:" \
    "PDB:" "SBOM:" "signature: none: an unsigned release" "image: headers and resources:" \
    "symbols: ombrix_vpn_service-$OMBRIX_TEST_VERSION-windows-x64-symbols.zip is the store" \
    "rebuild: $(git -C "$checkout" rev-parse HEAD) built again gives the same exe, PDB, SBOM parts, notices and record" \
    "identity as Windows reads it:" "notice:"
  expect_in_verify_log "SHA-256 is the published one"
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

# The same commit built again, from another checkout and folder, time zone
# and umask, gives the shared release's bytes (the signed one is the
# signing suite's).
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

# clone_of FROM TO: git's clone of the repository at FROM (a path or a
# file: URL), at TO, whose origin is then FROM: a local repository; with
# the validator's packages, dated as the checkout's so that dist runs no npm.
clone_of() {
  local validator=release/sbom_validator file
  mkdir -p "$(dirname "$2")"
  git clone -q -- "$1" "$2"
  cp -a "$checkout/$validator/node_modules" "$2/$validator/"
  for file in package.json package-lock.json; do
    touch -r "$checkout/$validator/$file" "$2/$validator/$file"
  done
}

# built_in CLONE: the clone's dist, into $tmp/out (run as a row).
built_in() {
  dist=$1/$dist_in_checkout
  run_dist "$tmp/out"
  expect_dist_passed
}

# releases_differ ONE TWO: what differs between two folders of releases:
# each file, and in a zip each member, with its first differing lines (or
# byte); nothing when every file is the same.
releases_differ() {
  "${python[@]}" - "$@" <<'EOF_PY'
import os, sys, zipfile

def first_difference(a, b):
    try:
        pairs = zip(a.decode().splitlines(), b.decode().splitlines())
        lines = [f"{x.strip()!r} / {y.strip()!r}" for x, y in pairs if x != y][:3]
        return ", ".join(lines) or "in length"
    except UnicodeDecodeError:
        return f"from byte {next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))}"

def contents(path):
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as file:
        return file.read()

said = []
folders = sys.argv[1:]
for name in sorted(set(os.listdir(folders[0])) | set(os.listdir(folders[1]))):
    paths = [os.path.join(folder, name) for folder in folders]
    one, two = map(contents, paths)
    if one == two:
        continue
    if one is None or two is None:
        said.append(f"{name} is in one folder only")
    elif name.endswith(".zip"):
        zips = [zipfile.ZipFile(path) for path in paths]
        names = [set(z.namelist()) for z in zips]
        members = [f"{member} is in one only" for member in sorted(names[0] ^ names[1])]
        for member in sorted(names[0] & names[1]):
            a, b = (z.read(member) for z in zips)
            if a != b:
                members.append(f"{member} differs: {first_difference(a, b)}")
        said += [f"{name}: {member}" for member in members or ["the same members, other bytes"]]
    else:
        said.append(f"{name} differs: {first_difference(one, two)}")
print("; ".join(said))
EOF_PY
}

# One commit's release, made side by side from two clones in other folders
# (other depths and names, one with a space), each of another local
# repository (a path, a file: URL): both warn that the SBOM names no
# repository, and every file is the same, naming no folder of the builder's.
case_same_release_from_two_clones() {
  new_checkout
  local first=$tmp/first second="$tmp/deeper/in a/second clone"
  clone_of "$checkout" "$first"
  clone_of "file://$first" "$second"
  row first built_in "$first"
  row second built_in "$second"
  end_of_table
  local one=$tmp/rows/first/out two=$tmp/rows/second/out differences unpacked=$tmp/unpacked zip
  differences=$(releases_differ "$one" "$two")
  [[ -z $differences ]] || fail "the two clones' releases differ: $differences"
  zip=$(the_zip "$one")
  unzip -q "$zip" -d "$unpacked"
  unzip -q "${zip%.zip}-symbols.zip" -d "$unpacked/symbols"
  ! grep -r -l -a -F -e "$tmp" -e "file:/" "$unpacked" ||
    fail "the release names a folder of the builder's (in the files above)"
  for zip in first second; do
    expect_in_log "dist: warning: the remote origin is a local repository (a path or a file: URL), which a release never names: the SBOM names no repository; set OMBRIX_DIST_SOURCE_URL to name one" \
      "$tmp/rows/$zip/dist.log"
  done
}

# Every case, with what it needs besides a temporary folder of its own:
#   releases  the shared releases (OMBRIX_TEST_RELEASES), which CTest's
#             test dist.releases makes first, once a run
#   -         nothing more
declare -A needs=(
  [unsigned]=releases [unsigned-verified]=releases [unsigned-rebuilt]=releases
  [uncommitted-archive]=releases [reproducible]=releases [same-release-from-two-clones]=-
)

run_suite "$@"
