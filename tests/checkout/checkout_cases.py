"""make dist, then make verify DIST=<the zip>, in a checkout such as users
have: under a folder only its owner may enter (as /root is), with a space
in its path, made and used under umask 077, with TMPDIR a private folder
too; by root and by a normal user.

Usage: checkout_cases.py [CASE...]

The checkout is a committed copy of this working tree (with the SBOM
validator's npm packages, which git ignores), made once and shared. Run by
root, "root" runs in it as root, then "user" as an unused unprivileged uid,
to which the checkout and the folder above it then belong, with a HOME of
its own, and a memory cgroup delegated to it, as systemd delegates one (the
sandbox makes the cgroup of its runs' memory cap there; without it the
sandbox refuses to run); run by anyone else, "user" is the caller. Each release must
verify ("verdict: PASS"), and the two must be the same bytes; a tampered
copy is refused, and a machine without a sandbox judges nothing, each with
its exit status through make verify and through verify itself.
"""

import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

from cases import Failure, run as run_cases

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
NPM_PACKAGES = os.path.join("release", "sbom_validator", "node_modules")
UMASK = 0o077
# A normal user's PATH: root's may name folders only root may enter.
USER_PATH = "/usr/local/bin:/usr/bin:/bin"
SHOWN_LINES = 4
# What the test's own runner set, which a user's shell would not hold.
RUNNERS_OWN = ("PYTHONPATH", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")


def make_checkout(checkout):
    """The working tree's files as a checkout under UMASK has them (its
    modes), committed."""
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached",
                             "--others", "--exclude-standard"],
                            check=True, capture_output=True).stdout
    for name in os.fsdecode(listed).split("\0"):
        source = os.path.join(ROOT, name)
        if not name or not os.path.lexists(source):
            continue  # the end, or a file deleted but not yet committed
        target = os.path.join(checkout, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
            continue
        shutil.copyfile(source, target)
        os.chmod(target, (0o777 if os.access(source, os.X_OK) else 0o666)
                 & ~UMASK)
    # Dates kept, so that dist finds them up to date and runs no npm.
    shutil.copytree(os.path.join(ROOT, NPM_PACKAGES),
                    os.path.join(checkout, NPM_PACKAGES), symlinks=True)
    for command in (["init", "-q"],
                    ["remote", "add", "origin",
                     "https://example.invalid/ombrix.git"],
                    ["add", "-A"],
                    ["-c", "user.name=test", "-c", "user.email=test@example.invalid",
                     "commit", "-q", "-m", "snapshot"]):
        subprocess.run(["git", "-C", checkout, *command], check=True)


def tail(output):
    """The last lines, for a failure's reason."""
    return " | ".join(output.splitlines()[-SHOWN_LINES:])


def make(checkout, arguments, env, user=()):
    """make ARGUMENTS in the checkout, as the user the prefix names;
    its output, or Failure unless it ends with 0."""
    result = subprocess.run([*user, "make", *arguments], cwd=checkout,
                            env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace", check=False)
    if result.returncode != 0:
        raise Failure(f"make {' '.join(arguments)} ended with "
                      f"{result.returncode}: {tail(result.stdout)}")
    return result.stdout


def ran(command, checkout, env, user=()):
    """(exit status, output) of a command in the checkout, as the user."""
    result = subprocess.run([*user, *command], cwd=checkout, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True,
                            errors="replace", check=False)
    return result.returncode, result.stdout


def statuses_both_ways(checkout, env, archive, user=()):
    """A refused release and a machine that cannot judge one, through make
    verify (make's 2, with the verdict saying which) and through verify
    itself (1 and 2)."""
    tampered = os.path.join(os.path.dirname(archive), "tampered.zip")
    with open(archive, "rb") as file:
        data = bytearray(file.read())
    data[len(data) // 2] ^= 0xFF
    with open(tampered, "wb") as file:
        file.write(data)
    # The archive's owner's, as the release it copies (made by the user).
    owner = os.stat(archive)
    os.chown(tampered, owner.st_uid, owner.st_gid)
    direct = ["env", f"PYTHONPATH={checkout}", "/usr/bin/python3", "-B", "-P",
              "-m", "release.verify"]
    # A wall time the sandbox refuses: no run could be contained.
    no_sandbox = dict(env, OMBRIX_CONTAINED_SECONDS="0")
    for what, command, run_env, status, verdict in (
            ("make verify of a tampered copy", ["make", f"DIST={tampered}",
                                                "verify"], env, 2, "verdict: FAIL"),
            ("verify of a tampered copy", [*direct, tampered], env, 1,
             "verdict: FAIL"),
            ("make verify with no sandbox", ["make", f"DIST={archive}", "verify"],
             no_sandbox, 2, "verdict: NONE"),
            ("verify with no sandbox", [*direct, archive], no_sandbox, 2,
             "verdict: NONE")):
        actual, said = ran(command, checkout, run_env, user)
        if actual != status or verdict not in said:
            raise Failure(f"{what} ended with {actual}, not {status} and "
                          f"\"{verdict}\": {tail(said)}")
    os.remove(tampered)


def dist_and_verify(checkout, env, user=()):
    """The release make dist makes, as bytes, once make verify has passed
    it."""
    said = make(checkout, ["dist"], env, user)
    archives = [line.removeprefix("archive: ") for line in said.splitlines()
                if line.startswith("archive: ")]
    if len(archives) != 1:
        raise Failure(f"make dist named no archive: {tail(said)}")
    said = make(checkout, ["verify", f"DIST={archives[0]}"], env, user)
    if not any(line.startswith("verdict: PASS") for line in said.splitlines()):
        raise Failure(f"make verify said no verdict: PASS: {tail(said)}")
    statuses_both_ways(checkout, env, archives[0], user)
    with open(archives[0], "rb") as file:
        return file.read()


def unused_uid():
    uid = 2000000000 + os.getpid()
    for lookup in (pwd.getpwuid, grp.getgrgid):
        try:
            lookup(uid)
        except KeyError:
            continue
        raise Failure(f"uid {uid} is in use")
    return uid


def give_away(folder, uid):
    """The folder and everything in it, the uid's."""
    os.lchown(folder, uid, uid)
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            os.lchown(os.path.join(parent, name), uid, uid)


def own_memory_cgroup():
    """This process's memory cgroup folder, and the files in it a delegate
    needs to own: cgroup v1's memory hierarchy where there is one, else
    cgroup v2's."""
    points = {}
    with open("/proc/self/mountinfo", encoding="utf-8") as file:
        for line in file:
            left, right = line.split(" - ", 1)
            fstype, _, options = right.split()
            if fstype == "cgroup" and "memory" in options.split(","):
                points["memory"] = left.split()[4]
            elif fstype == "cgroup2":
                points[""] = left.split()[4]
    kind = "memory" if "memory" in points else ""
    with open("/proc/self/cgroup", encoding="utf-8") as file:
        for line in file:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if kind in controllers.split(",") and kind in points:
                files = ["cgroup.procs", "tasks"] if kind else \
                    ["cgroup.procs", "cgroup.subtree_control", "cgroup.threads"]
                return points[kind] + path.rstrip("/"), files
    raise Failure("this process is in no memory cgroup")


def delegated_memory_cgroup(uid):
    """A child of this process's memory cgroup that the uid may make
    cgroups in and move its processes to; (its folder, a command prefix
    that starts a command in it)."""
    parent, files = own_memory_cgroup()
    folder = os.path.join(parent, f"ombrix-checkout-test-{os.getpid()}")
    os.mkdir(folder)
    for name in ["", *files]:
        os.chown(os.path.join(folder, name), uid, uid)
    return folder, ("/bin/sh", "-c", 'echo $$ >"$0/cgroup.procs" && exec "$@"',
                    folder)


def remove_cgroup(folder):
    """Once its last process has gone, which takes a moment."""
    for _ in range(50):
        try:
            os.rmdir(folder)
            return
        except OSError:
            time.sleep(0.1)
    os.rmdir(folder)


def refused_without_cgroup(checkout, env, user):
    """Not delegated a memory cgroup, the user can have no sandbox: the run
    ends with 2 and one line saying what is missing."""
    status, said = ran(["release/sandbox/contained_run.sh", "--check"],
                       checkout, env, user)
    if status != 2 or len(said.splitlines()) != 1 or \
            "no memory cgroup" not in said:
        raise Failure(f"without a memory cgroup, the sandbox's check ended "
                      f"with {status}, not 2 and one line naming the cgroup: "
                      f"{tail(said)}")


def main(argv):
    os.umask(UMASK)
    as_root = os.geteuid() == 0
    if not as_root:
        print(f"note: not root: only the case \"user\" runs, as uid "
              f"{os.geteuid()}", flush=True)
    # Made by mktemp: a folder only its owner may enter. Run by root, in
    # /tmp, whatever TMPDIR is: it is to be the unprivileged uid's, which
    # must reach it, as a user reaches their home.
    work = tempfile.mkdtemp(prefix="ombrix-checkout-test.",
                            dir="/tmp" if as_root else None)
    checkout = os.path.join(work, "a checkout")
    home, private_tmp = (os.path.join(work, name)
                         for name in ("home", "tmp dir"))
    for folder in (home, private_tmp):
        os.mkdir(folder)
    releases = {}
    callers = {key: value for key, value in os.environ.items()
               if key not in RUNNERS_OWN and not key.startswith("OMBRIX_")}

    def as_root_case():
        env = dict(callers, TMPDIR=private_tmp)
        releases["root"] = dist_and_verify(checkout, env)

    def as_user_case():
        if as_root:
            uid = unused_uid()
            give_away(work, uid)
            user = ("setpriv", f"--reuid={uid}", f"--regid={uid}",
                    "--clear-groups")
            env = {"HOME": home, "TMPDIR": private_tmp, "PATH": USER_PATH,
                   "LANG": "C.UTF-8"}
            refused_without_cgroup(checkout, env, user)
            cgroup, in_cgroup = delegated_memory_cgroup(uid)
            try:
                releases["user"] = dist_and_verify(checkout, env,
                                                   in_cgroup + user)
            finally:
                remove_cgroup(cgroup)
        else:
            user, env = (), dict(callers, TMPDIR=private_tmp)
            releases["user"] = dist_and_verify(checkout, env, user)
        if "root" in releases and releases["root"] != releases["user"]:
            raise Failure("root's release and the user's differ")

    cases = {"root": as_root_case} if as_root else {}
    cases["user"] = as_user_case
    try:
        make_checkout(checkout)
        return run_cases(cases, argv[1:])
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
