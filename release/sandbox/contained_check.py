"""Run inside contained_run.sh's sandbox before the command: proves that the
sandbox has every property it is meant to have on this machine.

Usage: contained_check.py NAME=VALUE...

The values are what the sandbox was asked for (uid, limits, tmpfs sizes,
the names of its environment) and the host's namespaces. Prints one line and exits 0 when all hold;
otherwise prints the first property that does not, and exits 1.
"""

import ctypes
import errno
import os
import sys

# /proc/self/limits rows, by the name contained_run.sh gives them.
LIMITS = {
    "tasks": "Max processes",
    "address_space": "Max address space",
    "data": "Max data size",
    "file_size": "Max file size",
    "cpu_seconds": "Max cpu time",
    "open_files": "Max open files",
}
PRIVATE = ["/run", "/var", "/root", "/home"]
# Calls the system-call filter refuses, tried harmlessly (x86-64 numbers,
# then arguments), and the error each must give. Without the filter keyctl
# answers, ptrace of a process not traced gives ESRCH, unshare where user
# namespaces are used up ENOSPC, clone3 without arguments EINVAL.
KEY_SPEC_SESSION_KEYRING = -3
PTRACE_PEEKDATA = 2
CLONE_NEWUSER = 0x10000000
REFUSED = {
    "keyctl (the session keyring)":
        ((250, 0, KEY_SPEC_SESSION_KEYRING, 0), errno.EPERM),
    "ptrace of pid 1": ((101, PTRACE_PEEKDATA, 1, 0, 0), errno.EPERM),
    "unshare of a user namespace": ((272, CLONE_NEWUSER), errno.EPERM),
    "clone3": ((435, 0, 0), errno.ENOSYS),
}
ETC = {"passwd", "group", "ld.so.cache", "fonts", "alternatives",
       "localtime"}


class Missing(Exception):
    """A property the sandbox does not have."""


def status_fields():
    with open("/proc/self/status", encoding="ascii") as file:
        return dict(line.rstrip("\n").split(":\t", 1) for line in file)


def limits():
    """(soft, hard) by row name, as text."""
    rows = {}
    with open("/proc/self/limits", encoding="ascii") as file:
        for line in file:
            name = line[:26].strip()
            values = line[26:].split()
            if len(values) >= 2:
                rows[name] = (values[0], values[1])
    return rows


def variable_names(block):
    """The names in an environment block (NUL-separated NAME=VALUE)."""
    return {entry.split(b"=", 1)[0].decode("utf-8", "replace")
            for entry in block.split(b"\0") if entry}


def check_environment(allowed):
    """No process in reach holds a variable the sandbox did not set: not
    this one, nor bwrap, which shows the environment it was started with
    in /proc/1/environ."""
    extra = set(os.environ) - allowed
    if extra:
        raise Missing(f"an environment of its own (it has {sorted(extra)})")
    for pid in (name for name in os.listdir("/proc") if name.isdigit()):
        try:
            with open(f"/proc/{pid}/environ", "rb") as file:
                extra = variable_names(file.read()) - allowed
        except OSError:
            continue  # gone, or not ours to read
        if extra:
            raise Missing(f"no environment of the caller's in reach (process "
                          f"{pid} has {sorted(extra)})")


def check_filter():
    """The system-call filter is in force: calls it refuses fail as it
    makes them fail."""
    if status_fields().get("Seccomp") != "2":
        raise Missing("a system-call filter (Seccomp is not 2)")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    for name, (call, refused) in REFUSED.items():
        ctypes.set_errno(0)
        result = libc.syscall(*(ctypes.c_long(word) for word in call))
        if result != -1 or ctypes.get_errno() != refused:
            raise Missing(f"{name} refused with {errno.errorcode[refused]} "
                          f"(it gave {result}, "
                          f"{os.strerror(ctypes.get_errno())})")


def mounts():
    """Options, file system type and its options, by mount point."""
    found = {}
    with open("/proc/self/mountinfo", encoding="utf-8") as file:
        for line in file:
            left, right = line.split(" - ", 1)
            fields = left.split()
            fstype, _, super_options = right.split()
            found[fields[4]] = (fields[5].split(","), fstype,
                                super_options.split(","))
    return found


def check(expected):
    status = status_fields()
    uid = expected["uid"]
    if status["Uid"].split() != [uid] * 4 or status["Gid"].split() != \
            [uid] * 4:
        raise Missing(f"uid and gid {uid} (they are {status['Uid']})")
    for kind in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        if int(status[kind], 16):
            raise Missing(f"no capabilities ({kind} {status[kind]})")
    if status.get("NoNewPrivs") != "1":
        raise Missing("no new privileges")
    check_filter()

    for kind in ("user", "pid", "net", "ipc", "uts", "cgroup", "mnt"):
        if os.readlink(f"/proc/self/ns/{kind}") == expected[f"ns_{kind}"]:
            raise Missing(f"a {kind} namespace of its own")
    with open("/proc/net/dev", encoding="ascii") as file:
        interfaces = {line.split(":")[0].strip() for line in file
                      if ":" in line}
    if interfaces - {"lo"}:
        raise Missing(f"no network (it has {' '.join(sorted(interfaces))})")
    with open("/proc/self/stat", encoding="ascii") as file:
        terminal = file.read().rsplit(")", 1)[1].split()[4]
    if terminal != "0":
        raise Missing("a new session without a terminal")
    # A session led from outside the pid namespace shows as 0.
    if os.getsid(0) == 0:
        raise Missing("a session of its own, not the caller's")
    # bwrap sets PWD, its working folder, besides the sandbox's own.
    check_environment(set(expected["environment"].split(",")) | {"PWD"})
    # The listing's own descriptor is gone once it is read.
    listed = sorted(int(fd) for fd in os.listdir("/proc/self/fd"))
    inherited = [fd for fd in listed
                 if fd > 2 and os.path.lexists(f"/proc/self/fd/{fd}")]
    if inherited:
        raise Missing(f"no descriptors from outside (open: {inherited})")

    rows = limits()
    for key, row in LIMITS.items():
        want = expected[key]
        if rows.get(row) != (want, want):
            raise Missing(f"{row.lower()} {want} (it is {rows.get(row)})")
    if rows.get("Max core file size") != ("0", "0"):
        raise Missing("no core dumps")

    found = mounts()
    # A tmpfs names its owner as the host sees it, and root not at all.
    host_uid = expected["host_uid"]
    if f"uid={host_uid}" not in found.get("/tmp", ((), "", ()))[2] or \
            host_uid == "0":
        raise Missing(f"the unprivileged host uid {host_uid}")
    if "ro" not in found["/"][0]:
        raise Missing("a read-only root")
    sized = {folder: expected["small_size"] for folder in PRIVATE}
    sized["/tmp"] = expected["tmp_size"]
    for folder, size in sized.items():
        options = found.get(folder, ((), "", ()))
        if options[1] != "tmpfs" or \
                f"size={int(size) // 1024}k" not in options[2]:
            raise Missing(f"a private {folder} of {size} bytes")
    if found["/dev"][1] != "tmpfs" or "ro" not in found["/dev"][0] or \
            found["/proc"][1] != "proc":
        raise Missing("a private, read-only /dev and a private /proc")
    if not set(os.listdir("/etc")) <= ETC:
        raise Missing(f"a minimal /etc (it has {sorted(os.listdir('/etc'))})")
    with open("/etc/passwd", encoding="utf-8") as file:
        if len(file.read().splitlines()) != 1:
            raise Missing("one user in /etc/passwd")


def main(argv):
    expected = dict(arg.split("=", 1) for arg in argv[1:])
    try:
        check(expected)
    except (Missing, OSError, KeyError, ValueError) as problem:
        print(f"{type(problem).__name__}: {problem}"
              if not isinstance(problem, Missing) else problem)
        return 1
    print(f"the sandbox holds: uid {expected['uid']}, no capabilities, "
          "new namespaces, a system-call filter, a session of its own, a "
          "clean environment, no network, read-only root, private /tmp "
          "/run /var /root /home, limits set")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
