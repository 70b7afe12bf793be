#!/usr/bin/env bash
# The sandbox that verify runs the exe in (release/sandbox/contained_run.sh), as the
# release tools meet it: what runs contained cannot write to the host, and
# without bubblewrap verify gives no verdict. (The sandbox against a
# Windows program's raw system calls is tests/wine/contained_probe.py.) A
# suite of lib.sh:
#   sandbox_cases.sh [CASE... | --list]
# shellcheck disable=SC2317 # the cases are called by name, from run_suite
# shellcheck disable=SC2030,SC2031 # each run's settings stay in its subshell
# shellcheck source=tests/dist/lib.sh
source "$(dirname "$0")/lib.sh"

contained_run=$root/release/sandbox/contained_run.sh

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

# Without bubblewrap, no verdict: nothing could be run contained.
case_verify_needs_bubblewrap() {
  shared_releases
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
  PATH=$tmp/bin "${verify[@]}" "$unsigned_zip" >"$tmp/verify.log" 2>&1 </dev/null || status=$?
  if [[ $status -ne 2 ]] || ! grep -q "bwrap not found" "$tmp/verify.log"; then
    show "$tmp/verify.log"
    fail "verify without bwrap exited with $status"
  fi
}

# A --tree folder is seen whole and read-only, a --write folder is the one
# place left writable, and what the sandbox made there is the caller's after
# the run, a link it left still a link. Both must be reachable by the
# sandbox's uid, so they live in a folder open to all, not in the test's.
case_tree_and_write_folders() {
  local share status said
  share=$(mktemp -d /tmp/ombrix-share-test.XXXXXX)
  chmod 755 "$share"
  # Writable by anyone: only the read-only bind keeps it as it is.
  mkdir -m 777 "$share/tree"
  mkdir -m 755 "$share/tree/deep"
  mkdir -m 700 "$share/out"
  printf 'from the host\n' >"$share/tree/deep/file"
  chmod 644 "$share/tree/deep/file"
  status=0
  # shellcheck disable=SC2016 # expanded by the contained shell
  said=$("$contained_run" --tree "$share/tree" --write "$share/out" -- /bin/sh -c '
    cat "$1/tree/deep/file" >"$1/out/copy"
    if touch "$1/tree/new" 2>/dev/null; then echo "wrote into the tree"; fi
    ln -s /etc/hostname "$1/out/link"' sh "$share" 2>&1) || status=$?
  local owner link copy
  owner=$(stat -c %u:%u "$share/out" "$share/out/copy" | sort -u)
  link=$(readlink "$share/out/link" || true)
  copy=$(cat "$share/out/copy" 2>/dev/null || true)
  local refused_full=0 refused_link=0
  "$contained_run" --write "$share/out" -- /bin/true 2>/dev/null || refused_full=$?
  ln -s "$share/tree" "$share/tree-link"
  "$contained_run" --tree "$share/tree-link" -- /bin/true 2>/dev/null || refused_link=$?
  [[ ! -e $share/tree/new ]] || said+=" (the tree has a new file)"
  rm -rf "$share"
  [[ $status -eq 0 && $said != *"wrote into the tree"* ]] ||
    fail "the run wrote into its read-only tree or failed ($status): $said"
  [[ $copy == "from the host" ]] || fail "the tree was not seen whole: copy has '$copy'"
  [[ $owner == "$(id -u):$(id -u)" ]] ||
    fail "the write folder and what was made in it are $owner, not the caller's"
  [[ $link == /etc/hostname ]] || fail "the link left in the write folder became '$link'"
  [[ $refused_full -eq 2 ]] || fail "a write folder that is not empty was not refused ($refused_full)"
  [[ $refused_link -eq 2 ]] || fail "a tree named by a link was not refused ($refused_link)"
}

# Every case, with what it needs besides a temporary folder of its own:
#   releases  the shared releases (OMBRIX_TEST_RELEASES), which CTest's
#             test dist.releases makes first, once a run
#   wine      the build's own Wine prefix, which CTest lends to one test at
#             a time (verify runs the exe in a prefix of its own, in its
#             sandbox, and needs no lock)
declare -A needs=(
  [contained-run-cannot-touch-host]=wine [verify-needs-bubblewrap]=releases
  [tree-and-write-folders]=""
)

run_suite "$@"
