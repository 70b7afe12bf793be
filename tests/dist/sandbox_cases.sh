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

# Every case, with what it needs besides a temporary folder of its own:
#   releases  the shared releases (OMBRIX_TEST_RELEASES), which CTest's
#             test dist.releases makes first, once a run
#   wine      the build's own Wine prefix, which CTest lends to one test at
#             a time (verify runs the exe in a prefix of its own, in its
#             sandbox, and needs no lock)
declare -A needs=(
  [contained-run-cannot-touch-host]=wine [verify-needs-bubblewrap]=releases
)

run_suite "$@"
