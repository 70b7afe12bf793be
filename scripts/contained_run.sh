#!/usr/bin/env bash
# Runs a command with the host out of its reach:
#   contained_run.sh [--read FOLDER]... -- COMMAND [ARGUMENT...]
# Wine is no sandbox (a Windows program can make Linux system calls), so the
# containment is the operating system's: under bubblewrap the host is
# read-only, /tmp and /dev are private, there is no network and no other
# process in sight, and the command gets a new session (no terminal to push
# input into), an environment of its own and a Wine prefix made for this run
# in a throwaway folder, which the build's Wine wrapper then uses. The
# folders given with --read are visible, read-only, where they are on the
# host (anything under the host's /tmp would otherwise be hidden).
set -euo pipefail

usage() {
  echo "usage: $0 [--read FOLDER]... -- COMMAND [ARGUMENT...]" >&2
  exit 2
}

reads=()
while [[ $# -gt 0 && $1 != -- ]]; do
  [[ $1 == --read && $# -ge 2 ]] || usage
  reads+=(--ro-bind "$2" "$2")
  shift 2
done
[[ $# -ge 2 ]] || usage
shift

if ! command -v bwrap >/dev/null; then
  echo "contained_run: bwrap not found; install the Debian package bubblewrap" >&2
  exit 2
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-contained-prefix.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

status=0
bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp \
  "${reads[@]}" --bind "$prefix" "$prefix" \
  --unshare-all --die-with-parent --new-session \
  --clearenv --setenv PATH /usr/bin:/bin --setenv HOME /tmp \
  --setenv TMPDIR /tmp --setenv LANG C.UTF-8 \
  --setenv OMBRIX_WINEPREFIX "$prefix" \
  "$@" || status=$?
exit "$status"
