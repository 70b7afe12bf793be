#!/usr/bin/env bash
# Runs a command with the host out of its reach, whoever calls it:
#   contained_run.sh [--read PATH]... -- COMMAND [ARGUMENT...]
#   contained_run.sh --check
# Wine is no sandbox (a Windows program can make Linux system calls), so
# the kernel must hold the command on its own:
# - run by root, the sandbox starts as an unused unprivileged uid on the
#   host (2100000000 + this script's pid), so that no file, socket or
#   process count of a real user is its; inside bubblewrap it is uid 65534,
#   with no capabilities and no new privileges, in new user, pid, network,
#   IPC, UTS, cgroup and mount namespaces, a new session, dying with its
#   parent, and an environment of its own;
# - it sees /usr (and the /bin, /lib symlinks), an /etc of a generated
#   passwd and group, ld.so.cache, fonts and the alternatives, and the
#   paths given with --read, read-only where they are on the host (each
#   bound from a descriptor opened here, so a folder above it need not be
#   open to the sandbox; run by root, a path the sandbox's uid could not
#   open itself is copied first into a folder it can). A path holding a
#   socket is refused: a read-only bind does not stop a connect. The root
#   is read-only; /tmp, /run, /var, /root and /home are small private
#   tmpfs, /dev (read-only) and /proc private. The Wine prefix (OMBRIX_WINEPREFIX) is made for the run in
#   /tmp, in memory: nothing is written to the host's disk;
# - limits: processes, address space, data, file size, CPU time, open
#   files, no core dumps, and a wall time (OMBRIX_CONTAINED_SECONDS, 90 by
#   default) after which the whole sandbox is killed; standard output and
#   standard error each pass at most 64 KiB, then are closed.
# Each run first proves, with a check run in the same sandbox, that all of
# this holds here; when any of it cannot be had, it exits 2 with one line
# naming what, and runs nothing. Otherwise it exits with the command's
# status (137 when the wall time ran out). --check only proves.
set -euo pipefail

usage() {
  echo "usage: $0 [--read PATH]... -- COMMAND [ARGUMENT...] | $0 --check" >&2
  exit 2
}

refuse() {
  echo "contained_run: cannot contain the command: $*" >&2
  exit 2
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
check_only=
reads=()
if [[ ${1-} == --check && $# -eq 1 ]]; then
  check_only=yes
  shift
else
  while [[ $# -gt 0 && $1 != -- ]]; do
    [[ $1 == --read && $# -ge 2 ]] || usage
    reads+=("$2")
    shift 2
  done
  [[ $# -ge 2 ]] || usage
  shift
fi

# Descriptors the caller left open would reach into the sandbox (255 is
# the one bash reads this script from).
for fd in "/proc/$$/fd"/*; do
  fd=${fd##*/}
  if [[ $fd -gt 2 && $fd -ne 255 ]]; then
    eval "exec $fd>&-" 2>/dev/null || true
  fi
done

# Found once, here: after setpriv, PATH is searched as another user.
declare -A tools
for tool in bwrap setpriv prlimit timeout; do
  tools[$tool]=$(command -v "$tool") ||
    refuse "$tool not found; install the Debian package $(awk -F '\t' -v tool="$tool" \
      '!/^#/ { n = split($2, commands, ","); for (i = 1; i <= n; i++) if (commands[i] == tool) print $1 }' \
      "$(dirname "$0")/../scripts/debian-packages.tsv")"
done

seconds=${OMBRIX_CONTAINED_SECONDS:-90}
[[ $seconds =~ ^[1-9][0-9]*$ && $seconds -le 600 ]] ||
  refuse "OMBRIX_CONTAINED_SECONDS is $seconds, not 1 to 600"

# Measured with Wine 8 making a prefix and running a program: at most 49
# tasks, 2.4 GiB of address space reserved (it will not start below about
# 1.5 GiB), 53 MiB of data, a largest file of 27 MiB, a prefix of 694 MiB.
mib=$((1024 * 1024))
readonly tasks=128 address_space=$((3 * 1024 * mib)) data=$((1024 * mib))
readonly file_size=$((64 * mib)) cpu_seconds=60 open_files=1024
readonly tmp_size=$((1024 * mib)) small_size=$mib output_cap=$((64 * 1024))
readonly inner_uid=65534

if [[ $(id -u) -eq 0 ]]; then
  host_uid=$((2100000000 + $$))
  ! getent passwd "$host_uid" >/dev/null || refuse "uid $host_uid is in use"
  drop=("${tools[setpriv]}" "--reuid=$host_uid" "--regid=$host_uid"
    --clear-groups --no-new-privs)
  process_limit=$tasks
else
  # The caller's own uid: its other processes count against the limit too.
  host_uid=$(id -u)
  drop=("${tools[setpriv]}" --no-new-privs)
  process_limit=$(($(ps -L -u "$host_uid" --no-headers | wc -l) + tasks))
fi

stage=
trap '[[ -z $stage ]] || rm -rf "$stage"' EXIT

# readable_source PATH: sets source to PATH, or, when the sandbox's uid
# could not read PATH itself (a folder made private, as temporary folders
# are), to a copy of it that it can. What lies below PATH is as it is.
readable_source() {
  source=$1
  if [[ $(id -u) -ne 0 ]] ||
    [[ -z $(find "$1" -maxdepth 0 \( ! -perm -o=r -o \
      \( -type d ! -perm -o=x \) \) -print) ]]; then
    return
  fi
  if [[ -z $stage ]]; then
    stage=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-contained-stage.XXXXXX")
    chmod 755 "$stage"
  fi
  local copy
  copy=$(mktemp -d "$stage/XXXXXX")
  chmod 755 "$copy"
  cp -R --no-preserve=mode,ownership -- "$1" "$copy/"
  chmod -R a+rX "$copy"
  source=$copy/$(basename "$1")
}

# bind_read PATH: binds PATH read-only at its place, from a descriptor.
binds=()
bind_read() {
  local path source fd
  path=$(realpath -s -- "$1")
  [[ -e $path ]] || refuse "--read $1: no such file or folder"
  # A read-only bind does not stop a connect to a socket in it.
  [[ -z $(find "$path" -type s -print -quit) ]] ||
    refuse "--read $1 holds a socket, which the command could connect to"
  readable_source "$path"
  exec {fd}<"$source"
  binds+=(--ro-bind-fd "$fd" "$path")
}

check=$here/contained_check.py
for path in "${reads[@]}" "$check"; do
  bind_read "$path"
done

sandbox=(
  --unshare-all --uid "$inner_uid" --gid "$inner_uid" --cap-drop ALL
  --new-session --die-with-parent
  --ro-bind /usr /usr
  --symlink usr/bin /bin --symlink usr/sbin /sbin
  --symlink usr/lib /lib --symlink usr/lib64 /lib64
  --dir /etc
  --ro-bind-data 3 /etc/passwd --ro-bind-data 4 /etc/group
  --ro-bind /etc/ld.so.cache /etc/ld.so.cache
  --ro-bind /etc/fonts /etc/fonts
  --ro-bind /etc/alternatives /etc/alternatives
)
if [[ -L /etc/localtime ]]; then
  sandbox+=(--symlink "$(readlink /etc/localtime)" /etc/localtime)
fi
for folder in /run /var /root /home; do
  sandbox+=(--size "$small_size" --tmpfs "$folder")
done
sandbox+=(
  --size "$tmp_size" --tmpfs /tmp
  --dev /dev --proc /proc
  "${binds[@]}"
  --remount-ro /dev --remount-ro /
  --clearenv --setenv PATH /usr/bin --setenv HOME /tmp --setenv TMPDIR /tmp
  --setenv LANG C.UTF-8 --setenv USER sandbox
  --setenv OMBRIX_WINEPREFIX /tmp/wineprefix
)
limits=(
  "--nproc=$process_limit" "--as=$address_space" "--data=$data"
  "--fsize=$file_size" "--cpu=$cpu_seconds" "--nofile=$open_files"
  --core=0
)

# contained COMMAND...: the command in the sandbox, standard input empty.
# At the wall time only bwrap is killed (timeout --foreground), and its
# pid namespace, everything the command started, goes with it.
contained() {
  "${tools[timeout]}" --foreground -s KILL "$seconds" "${drop[@]}" \
    "${tools[prlimit]}" "${limits[@]}" -- \
    "${tools[bwrap]}" "${sandbox[@]}" -- "$@" </dev/null \
    3<<<"sandbox:x:$inner_uid:$inner_uid::/tmp:/usr/sbin/nologin" \
    4<<<"sandbox:x:$inner_uid:"
}

# The proof: the same sandbox, looked at from inside.
expected=(
  "uid=$inner_uid" "host_uid=$host_uid" "tasks=$process_limit"
  "address_space=$address_space" "data=$data" "file_size=$file_size"
  "cpu_seconds=$cpu_seconds"
  "open_files=$open_files" "tmp_size=$tmp_size" "small_size=$small_size"
)
for ns in user pid net ipc uts cgroup mnt; do
  expected+=("ns_$ns=$(readlink "/proc/self/ns/$ns")")
done
status=0
said=$(contained /usr/bin/python3 -I -S "$check" "${expected[@]}" 2>&1) ||
  status=$?
if [[ $status -ne 0 ]]; then
  said=$(printf '%s\n' "$said" | head -n 1 | tr -d '\000-\037')
  refuse "${said:0:200}"
fi
if [[ -n $check_only ]]; then
  printf 'contained_run: %s\n' "$said"
  exit 0
fi

# The command, each output stream cut at 64 KiB.
SECONDS=0
set +e
(
  contained "$@" 2>&1 1>&5 5>&- | head -c "$output_cap" >&2
  exit "${PIPESTATUS[0]}"
) 5>&1 | head -c "$output_cap"
status=${PIPESTATUS[0]}
set -e
if [[ $status -eq 137 && $SECONDS -ge $seconds ]]; then
  echo "contained_run: stopped at the wall-time limit of $seconds s" >&2
fi
exit "$status"
