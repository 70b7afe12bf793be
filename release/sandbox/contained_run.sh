#!/usr/bin/env bash
# Runs a command with the host out of its reach, whoever calls it:
#   contained_run.sh [--read PATH]... [--tree DIR]... [--write DIR]...
#                    [--memory MIB] -- COMMAND [ARGUMENT...]
#   contained_run.sh --check
# Wine is no sandbox (a Windows program can make Linux system calls), so
# the kernel must hold the command on its own:
# - run by root, the sandbox starts as an unused unprivileged uid on the
#   host (2100000000 + this script's pid), so that no file, socket or
#   process count of a real user is its; inside bubblewrap it is uid 65534,
#   with no capabilities and no new privileges, in new user, pid, network,
#   IPC, UTS, cgroup and mount namespaces, a session of its own (no
#   terminal of the caller's), dying with its parent, and an environment
#   of its own: nothing of the caller's, not even in bwrap's (pid 1
#   inside, whose /proc/1/environ the command can read);
# - a system-call filter (seccomp_filter.py) refuses what a process
#   without capabilities may still do to reach past the sandbox: the
#   kernel's keyrings, ptrace, mounting, new namespaces (and bwrap makes
#   its user namespace the last one: --disable-userns);
# - it sees /usr (and the /bin, /lib symlinks), an /etc of a generated
#   passwd and group, ld.so.cache, fonts and the alternatives, and the
#   paths given with --read, each at its own path, read-only, as it was
#   when the run began. They are handed over, not bound: each file's
#   contents on a descriptor opened here, each folder made again as a
#   read-only tmpfs, each link as a link. So neither the sandbox's uid nor
#   bwrap ever opens them by name, and a folder above them may be one only
#   the caller may enter (as /root is), under any umask. A path holding
#   anything else (a socket, a pipe, a device) is refused, as is one of
#   more than 256 files or 64 MiB. A folder given with --tree is bound
#   read-only at its own path instead, whatever its size: the sandbox's uid
#   must be able to read it (run by root, that uid is an unused one, so the
#   folder and those above it must be open to all). A folder given with
#   --write, empty, is bound writable at its own path, the one place the
#   command can leave files on the host; run by root, it is the sandbox
#   uid's for the run and the caller's again after it, with all it holds
#   (so it, too, must be reachable by that uid). The root is read-only; /tmp, /run,
#   /var, /root and /home are small private tmpfs, /dev (read-only) and
#   /proc private. The Wine prefix (OMBRIX_WINEPREFIX) is the run's own, in
#   /tmp, in memory: made there, or laid out from a template bound with
#   --tree (release/sandbox/fresh_prefix.py); nothing is written to the
#   host's disk but in a --write folder;
# - limits: processes (those of its uid in its user namespace, whoever
#   calls), address space, data, file size, CPU time, open files, no core
#   dumps, and a wall time (OMBRIX_CONTAINED_SECONDS, 90 by
#   default) after which the whole sandbox is killed; standard output and
#   standard error each pass at most 64 KiB, then are closed;
# - a memory cap for the whole sandbox (--memory MIB, 2048 by default): a
#   memory cgroup of the run's own, made below the caller's, which counts
#   what per-process limits miss: shared memory, memfds and tmpfs files,
#   the Wine prefix in /tmp among them. At the cap the kernel kills in the
#   sandbox, and a line says so. Where no such cgroup can be made (no
#   memory controller, or one not delegated to the caller), nothing runs.
# Each run first proves, with a check run in the same sandbox, that all of
# this holds here; when any of it cannot be had, it exits 2 with one line
# naming what, and runs nothing. Otherwise it exits with the command's
# status (137 when the wall time ran out). --check only proves.
set -euo pipefail

usage() {
  echo "usage: $0 [--read PATH]... [--tree DIR]... [--write DIR]... [--memory MIB] -- COMMAND [ARGUMENT...] | $0 --check" >&2
  exit 2
}

refuse() {
  echo "contained_run: cannot contain the command: $*" >&2
  exit 2
}

# What is undone when the script ends, however it ends: a function each.
at_exit=()
# shellcheck disable=SC2317 # run at exit
undo_at_exit() {
  local undo
  for undo in "${at_exit[@]}"; do
    "$undo"
  done
}
trap undo_at_exit EXIT

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
check_only=
reads=() trees=() writes=() memory_mib=
if [[ ${1-} == --check && $# -eq 1 ]]; then
  check_only=yes
  shift
else
  while [[ $# -gt 0 && $1 != -- ]]; do
    [[ $# -ge 2 ]] || usage
    case $1 in
      --read) reads+=("$2") ;;
      --tree) trees+=("$2") ;;
      --write) writes+=("$2") ;;
      --memory) memory_mib=$2 ;;
      *) usage ;;
    esac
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
      "$(dirname "$0")/../../scripts/debian-packages.tsv")"
done

seconds=${OMBRIX_CONTAINED_SECONDS:-90}
[[ $seconds =~ ^[1-9][0-9]*$ && $seconds -le 600 ]] ||
  refuse "OMBRIX_CONTAINED_SECONDS is $seconds, not 1 to 600"

# The system-call filter, written once for the run into a sealed memfd,
# which this script opens as its own while its writer holds it open.
exec {filter_pipe}< <(exec /usr/bin/python3 -I -B "$here/seccomp_filter.py" 2>&1)
filter_path=
read -r -u "$filter_pipe" filter_path || true
if [[ $filter_path =~ ^/proc/[0-9]+/fd/[0-9]+$ ]]; then
  exec {filter_fd}<"$filter_path"
fi
exec {filter_pipe}<&-
[[ -n ${filter_fd-} && $(readlink "/proc/$$/fd/$filter_fd") == "/memfd:ombrix-seccomp (deleted)" ]] ||
  refuse "no system-call filter: ${filter_path:-seccomp_filter.py wrote none}"

# Measured with Wine 8 making a prefix and running a program: at most 49
# tasks, 2.4 GiB of address space reserved (it will not start below about
# 1.5 GiB), 53 MiB of data, a largest file of 27 MiB, a prefix of 694 MiB;
# at most 763 MiB in its memory cgroup, the prefix included (864 MiB
# making verify's template, 78 MiB in a prefix laid out from it): the
# memory cap leaves room for more than twice that.
: "${memory_mib:=2048}"
[[ $memory_mib =~ ^[1-9][0-9]*$ && $memory_mib -le 1048576 ]] ||
  refuse "--memory $memory_mib: not a number of MiB from 1 to 1048576"
mib=$((1024 * 1024))
readonly tasks=128 address_space=$((3 * 1024 * mib)) data=$((1024 * mib))
readonly file_size=$((64 * mib)) cpu_seconds=60 open_files=1024
readonly tmp_size=$((1024 * mib)) small_size=$mib output_cap=$((64 * 1024))
readonly inner_uid=65534 read_files_max=256 read_bytes_max=$((64 * mib))
# All the command's environment (bwrap adds PWD, its working folder).
readonly environment=(PATH=/usr/bin HOME=/tmp TMPDIR=/tmp LANG=C.UTF-8
  USER=sandbox OMBRIX_WINEPREFIX=/tmp/wineprefix)

if [[ $(id -u) -eq 0 ]]; then
  host_uid=$((2100000000 + $$))
  ! getent passwd "$host_uid" >/dev/null || refuse "uid $host_uid is in use"
  drop=("${tools[setpriv]}" "--reuid=$host_uid" "--regid=$host_uid"
    --clear-groups --no-new-privs)
else
  host_uid=$(id -u)
  drop=("${tools[setpriv]}" --no-new-privs)
fi

# read_path PATH: the sandbox sees PATH at its own path, read-only, as it
# is now. Its files' descriptors are in read_fds.
read_files=0 read_bytes=0
binds=() read_only=() read_fds=()
read_path() {
  local path source entries i type mode size relative target place file
  local fd perms
  if ! path=$(realpath -s -- "$1" 2>/dev/null) ||
    ! source=$(realpath -e -- "$path" 2>/dev/null); then
    refuse "--read $1: no such file or folder"
  fi
  # Five fields a name, each ended by a NUL: type, mode, size, the path
  # below PATH and a link's target; then "listed", once all were.
  mapfile -d '' -t entries < <(find "$source" -printf '%y\0%m\0%s\0%P\0%l\0' \
    2>/dev/null && printf 'listed\0')
  [[ ${#entries[@]} -gt 0 && ${entries[-1]} == listed ]] ||
    refuse "--read $1: cannot list all of it"
  unset 'entries[-1]'
  for ((i = 0; i < ${#entries[@]}; i += 5)); do
    type=${entries[i]} mode=${entries[i + 1]} size=${entries[i + 2]}
    relative=${entries[i + 3]} target=${entries[i + 4]}
    place=$path${relative:+/$relative} file=$source${relative:+/$relative}
    case $type in
      d)
        if [[ -z $relative ]]; then
          binds+=(--perms 0555 --size "$small_size" --tmpfs "$place")
          read_only+=(--remount-ro "$place")
        else
          binds+=(--perms 0555 --dir "$place")
        fi
        ;;
      f)
        read_files=$((read_files + 1)) read_bytes=$((read_bytes + size))
        [[ $read_files -le $read_files_max && $read_bytes -le $read_bytes_max ]] ||
          refuse "--read $1: more than $read_files_max files or $((read_bytes_max / mib)) MiB in all"
        exec {fd}<"$file"
        # What was opened is what was listed, not something swapped in.
        [[ -f /proc/$$/fd/$fd && $(readlink "/proc/$$/fd/$fd") == "$file" ]] ||
          refuse "--read $1: $file changed while it was read"
        perms=0444
        [[ $((8#$mode & 8#111)) -eq 0 ]] || perms=0555
        binds+=(--perms "$perms" --ro-bind-data "$fd" "$place")
        read_fds+=("$fd")
        ;;
      l) binds+=(--symlink "$target" "$place") ;;
      *) refuse "--read $1 holds $file, which is not a file, folder or link" ;;
    esac
  done
}

check=$here/contained_check.py
for path in "${reads[@]}" "$check"; do
  read_path "$path"
done

# folder_path KIND DIR: DIR as a real path, a folder and not a link.
folder_path() {
  local path
  if [[ -L $2 || ! -d $2 ]] || ! path=$(realpath -e -- "$2" 2>/dev/null); then
    refuse "$1 $2: not a folder"
  fi
  printf '%s\n' "$path"
}
for tree in "${trees[@]}"; do
  tree=$(folder_path --tree "$tree")
  binds+=(--ro-bind "$tree" "$tree")
done
given=()
for write in "${writes[@]}"; do
  write=$(folder_path --write "$write")
  [[ -z $(find "$write" -mindepth 1 -maxdepth 1 -print -quit) ]] ||
    refuse "--write $write: not empty"
  binds+=(--bind "$write" "$write")
  given+=("$write")
done
# Run by root, each --write folder is the sandbox uid's while it runs and
# the caller's again, with everything made in it, once it is over (the
# sandbox is gone by then: nothing in it can still change what is there).
if [[ $(id -u) -eq 0 && ${#given[@]} -gt 0 ]]; then
  chown -- "$host_uid:$host_uid" "${given[@]}"
  # shellcheck disable=SC2317 # run at exit
  give_back() { chown -R -h -- "$(id -u):$(id -g)" "${given[@]}"; }
  at_exit+=(give_back)
fi

sandbox=(
  --unshare-all --unshare-user --disable-userns --assert-userns-disabled
  --seccomp 6
  --uid "$inner_uid" --gid "$inner_uid" --cap-drop ALL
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
  "${binds[@]}" "${read_only[@]}"
  --remount-ro /dev --remount-ro /
  --clearenv
)
for variable in "${environment[@]}"; do
  sandbox+=(--setenv "${variable%%=*}" "${variable#*=}")
done
# Set inside, once bwrap has made the user namespace: the kernel then
# counts the processes of the sandbox's uid in it alone, not the host uid's
# (a caller who is not root has others, which must neither count nor be
# taken from).
[[ ${tools[prlimit]} == /usr/* ]] ||
  refuse "prlimit is ${tools[prlimit]}, outside /usr, which the sandbox sees"
limits=(
  "--nproc=$tasks" "--as=$address_space" "--data=$data"
  "--fsize=$file_size" "--cpu=$cpu_seconds" "--nofile=$open_files"
  --core=0
)

# The memory cgroup the run is held in: a child of the caller's own (in
# cgroup v1, in the memory controller's hierarchy), named after this
# script. Without one, nothing runs.
no_cgroup() {
  refuse "no memory cgroup for the run: $1; run as root, or below a cgroup" \
    "delegated to you (its folder and cgroup.procs yours, and, in cgroup v2," \
    "the memory controller in its cgroup.subtree_control)"
}
# mounted TYPE [CONTROLLER]: where the whole hierarchy of that type (with
# that controller) is mounted.
mounted() {
  awk -v type="$1" -v controller=",${2-}," '{
    for (i = 7; $i != "-"; i++) {}
    if ($(i + 1) == type && $4 == "/" &&
        (controller == ",," || index("," $(i + 3) ",", controller))) {
      print $5
      exit
    }
  }' /proc/self/mountinfo
}
hierarchy=$(mounted cgroup memory)
if [[ -n $hierarchy ]]; then
  parent=$hierarchy$(awk -F : '{ n = split($2, names, ",")
    for (i = 1; i <= n; i++) if (names[i] == "memory") { sub(/^[^:]*:[^:]*:/, ""); print } }' \
    /proc/self/cgroup)
  limits_to_set=("memory.limit_in_bytes=$((memory_mib * mib))")
  [[ ! -e $parent/memory.memsw.limit_in_bytes ]] ||
    limits_to_set+=("memory.memsw.limit_in_bytes=$((memory_mib * mib))")
  kills=memory.oom_control
else
  hierarchy=$(mounted cgroup2)
  [[ -n $hierarchy ]] || no_cgroup "no cgroup hierarchy has the memory controller"
  own=$hierarchy$(sed -n 's/^0:://p' /proc/self/cgroup)
  own=${own%/}
  grep -qw memory "$own/cgroup.controllers" 2>/dev/null ||
    no_cgroup "$own has no memory controller"
  # A cgroup that holds processes (the caller's own holds this script)
  # cannot give its children the memory controller; the top one alone may.
  # So the run's cgroup goes below the nearest cgroup, the caller's or one
  # above it, that gives its children the controller and is the caller's
  # to write (all are root's; a normal user's only when delegated), else
  # below the top, given the controller there.
  parent=$own
  until grep -qw memory "$parent/cgroup.subtree_control" 2>/dev/null &&
    [[ -w $parent && -w $parent/cgroup.procs ]]; do
    if [[ $parent == "$hierarchy" || $parent != "$hierarchy"/* ]]; then
      parent=$hierarchy
      { echo +memory >"$parent/cgroup.subtree_control"; } 2>/dev/null ||
        no_cgroup "no cgroup from $own up gives its children the memory controller and is yours to write"
      break
    fi
    parent=${parent%/*}
  done
  limits_to_set=("memory.max=$((memory_mib * mib))")
  [[ ! -e $parent/memory.swap.max ]] || limits_to_set+=(memory.swap.max=0)
  kills=memory.events
fi
parent=${parent%/}
cgroup=$parent/ombrix-contained-$$
mkdir -- "$cgroup" 2>/dev/null || no_cgroup "cannot make one in $parent"
# remove_cgroup: once its last process has gone, which takes a moment.
# shellcheck disable=SC2317 # run at exit
remove_cgroup() {
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    rmdir -- "$cgroup" 2>/dev/null && return
    sleep 0.1
  done
  echo "contained_run: could not remove the memory cgroup $cgroup" >&2
}
at_exit+=(remove_cgroup)
for limit in "${limits_to_set[@]}"; do
  if ! { echo "${limit#*=}" >"$cgroup/${limit%%=*}"; } 2>/dev/null ||
    [[ $(<"$cgroup/${limit%%=*}") != "${limit#*=}" ]]; then
    no_cgroup "cannot set ${limit%%=*} in $cgroup"
  fi
done
# cgroup_count FILE NAME: the counter NAME of the cgroup's FILE.
cgroup_count() {
  awk -v name="$2" '$1 == name { print $2 }' "$cgroup/$1"
}

# contained COMMAND...: the command in the sandbox, standard input empty.
# The process that becomes timeout, setpriv and bwrap joins the memory
# cgroup first, while it may (the sandbox's uid cannot leave it, nor see
# it). At the wall time only bwrap is killed (timeout --foreground), and
# its pid namespace, everything the command started, goes with it. The
# chain starts with an empty environment (exec -c), so that bwrap has none
# of the caller's to show.
contained() (
  echo "$BASHPID" >"$cgroup/cgroup.procs"
  # The filter, from its start, on the descriptor bwrap is told of alone.
  exec 6<"/proc/$$/fd/$filter_fd" {filter_fd}<&-
  exec -c "${tools[timeout]}" --foreground -s KILL "$seconds" "${drop[@]}" \
    "${tools[bwrap]}" "${sandbox[@]}" -- \
    "${tools[prlimit]}" "${limits[@]}" -- "$@" </dev/null \
    3<<<"sandbox:x:$inner_uid:$inner_uid::/tmp:/usr/sbin/nologin" \
    4<<<"sandbox:x:$inner_uid:"
)

# rewind: each file handed over is read from its start again, by the next
# bwrap (which reads to the end): the same file, opened again through its
# descriptor, never by its name.
rewind() {
  local fd
  for fd in "${read_fds[@]}"; do
    eval "exec $fd</proc/$$/fd/$fd"
  done
}

# The proof: the same sandbox, looked at from inside.
expected=(
  "uid=$inner_uid" "host_uid=$host_uid" "tasks=$tasks"
  "address_space=$address_space" "data=$data" "file_size=$file_size"
  "cpu_seconds=$cpu_seconds"
  "open_files=$open_files" "tmp_size=$tmp_size" "small_size=$small_size"
  "environment=$(IFS=, && echo "${environment[*]%%=*}")"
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
# Its page faults were counted in the run's memory cgroup, so it ran there.
[[ $(cgroup_count memory.stat pgfault) -gt 0 ]] ||
  refuse "the check ran outside the memory cgroup $cgroup"
said+=", a memory cap of $memory_mib MiB"
if [[ -n $check_only ]]; then
  printf 'contained_run: %s\n' "$said"
  exit 0
fi

# The command, each output stream cut at 64 KiB.
rewind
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
if [[ $(cgroup_count "$kills" oom_kill) -gt 0 ]]; then
  echo "contained_run: stopped at the memory cap of $memory_mib MiB" >&2
fi
exit "$status"
