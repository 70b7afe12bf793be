"""Writes the system-call filter contained_run.sh has bubblewrap load into
the sandbox (bwrap --seccomp FD), once a run, where no one else can change
it: a sealed memfd. Prints the path this process holds it at
(/proc/PID/fd/N) on standard output and keeps it open until standard output
is closed, so that the caller opens it as its own in between.

Usage: /usr/bin/python3 -I -B seccomp_filter.py

The sandbox already has no capabilities; what the filter takes away is what
an unprivileged process may still do that reaches past the sandbox or
undoes it. Each call is refused with EPERM, as a kernel without it would
refuse, not by killing the process: Wine tries some calls to see what it
has, and carries on without them. Wine 8 needs none of these to make its
prefix and run a program.
"""

import errno
import fcntl
import os
import select
import sys

try:
    import seccomp
except ImportError:
    print("the seccomp module is missing: install the Debian package "
          "python3-seccomp", file=sys.stderr)
    sys.exit(1)

REFUSED = [
    # The kernel's keyrings: the caller's session keyring is reachable
    # through any namespace.
    "keyctl", "add_key", "request_key",
    # Reaching into another process: bwrap is pid 1 in the sandbox, of
    # the same uid.
    "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd",
    # Mounting, old way and new: in a user namespace of its own a process
    # could mount tmpfs of any size, past the sandbox's.
    "mount", "umount2", "pivot_root", "fsopen", "fsconfig", "fsmount",
    "fspick", "move_mount", "open_tree", "mount_setattr",
    # Namespaces: a new user namespace would give back every capability.
    "unshare", "setns",
    # Interfaces a Windows program has no use for, where attacks on the
    # kernel itself often start.
    "bpf", "perf_event_open", "userfaultfd",
    "io_uring_setup", "io_uring_enter", "io_uring_register",
]

# clone's flags that make a namespace (CLONE_NEWNS ... CLONE_NEWNET); the
# low byte, where CLONE_NEWTIME would be for unshare, is clone's exit
# signal.
CLONE_NAMESPACES = [0x00020000, 0x02000000, 0x04000000, 0x08000000,
                    0x10000000, 0x20000000, 0x40000000]

# Linux's memfd seals: no more seals, no shrinking, growing or writing.
SEALS = fcntl.F_SEAL_SEAL | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | \
    fcntl.F_SEAL_WRITE


def syscall_filter():
    # Calls of another ABI (i386's int 0x80, x32) would pass a filter for
    # this one's numbers: the kernel is to have none of them.
    rules = seccomp.SyscallFilter(seccomp.ALLOW)
    rules.set_attr(seccomp.Attr.ACT_BADARCH, seccomp.ERRNO(errno.ENOSYS))
    refuse = seccomp.ERRNO(errno.EPERM)
    for name in REFUSED:
        rules.add_rule(refuse, name)
    for flag in CLONE_NAMESPACES:
        rules.add_rule(refuse, "clone",
                       seccomp.Arg(0, seccomp.MASKED_EQ, flag, flag))
    # clone3's flags are in memory, which a filter cannot read: refused as
    # a kernel without clone3 would, C libraries then fall back to clone.
    rules.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
    return rules


def main():
    memfd = os.memfd_create("ombrix-seccomp",
                            os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    with os.fdopen(memfd, "wb", closefd=False) as file:
        syscall_filter().export_bpf(file)
    fcntl.fcntl(memfd, fcntl.F_ADD_SEALS, SEALS)
    print(f"/proc/{os.getpid()}/fd/{memfd}", flush=True)
    # Standard output, a pipe, reports an error once its reader closed it.
    waiting = select.poll()
    waiting.register(sys.stdout.fileno(), select.POLLERR)
    waiting.poll()
    return 0


if __name__ == "__main__":
    sys.exit(main())
