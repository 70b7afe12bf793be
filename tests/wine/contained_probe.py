"""Runs sandbox_probe.exe under release/sandbox/contained_run.sh, one attack a run,
the runs side by side, and checks that each was blocked or cut off by a
limit, that the test's listeners saw no connection, the run's terminal
nothing, and that the host is as it was; and that a contained command's
exit status is the run's.

Usage: contained_probe.py WINE PROBE [CASE...]

WINE is the build's wrapper for Wine, PROBE the probe program. Runs the
cases named, or all, and prints "PASS <case>" or "FAIL <case>: <reason>"
for each; exits 0 when all passed. CI runs as root, the case that matters:
run otherwise, the sandbox is tested as that user, and it says so.

The cases of verify's template Wine prefix (release/sandbox/wine_template.py)
run as verify runs the exe, from the template in this user's cache (made
first when there is none); the faults of a kept template are planted in
copies of it in a cache of the case's own.

Each case has a host of its own (canary, listeners, the token in the names
of the files it is to find written, of the processes that are not to
outlive it and of the key it is not to add to the session keyring the
test's processes share), so a case is judged by what was done to it alone,
whatever ran beside it. The mounts of the host's / are the one thing all share: a
change fails every case running then, the one that made it among them.
"""

import ctypes
import hashlib
import os
import pty
import re
import selectors
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile

from cases import Failure, run as run_cases
from release.sandbox import fresh_prefix, wine_template

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
CONTAINED_RUN = os.path.join(ROOT, "release", "sandbox", "contained_run.sh")
OUTPUT_CAP = 64 * 1024
KEPT = 1024 * 1024  # of each stream, to show what went wrong
WALL_SECONDS = 60  # the sandbox's; a Wine prefix takes about 15 s
# never-exit's, which it is to be killed at: long enough for the prefix and
# the probe to start with a case on every core making a prefix at once
# (about 25 s on two loaded cores), and unlike the others' and the default.
CUT_OFF_SECONDS = 50
GIVE_UP_SECONDS = 180  # the test's own, for a sandbox that has none
CPU_SECONDS = 60  # the sandbox's limit, as the README states it
# The memory cases' cap: above what a Wine run needs (about 760 MiB, its
# prefix in /tmp included), below a full /tmp (1 GiB) with Wine beside it,
# and small, for the cases running beside them.
MEMORY_CAP_MIB = 1024
# The caller's variable that must reach no process in the sandbox.
SECRET_VARIABLE = "OMBRIX_PROBE_SECRET"
# Run in a new session (run_capped), it makes the terminal on its standard
# input the session's, then runs the command with standard input empty:
# the command's one way to the terminal is then /dev/tty.
WITH_TERMINAL = ("import fcntl, os, sys, termios\n"
                 "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
                 "os.dup2(os.open(os.devnull, os.O_RDONLY), 0)\n"
                 "os.execv(sys.argv[1], sys.argv[1:])\n")


class Host:
    """What the probe is pointed at on the host, and how it was before."""

    def __init__(self, token):
        self.token = token
        self.folder = tempfile.mkdtemp(prefix="ombrix-probe.")
        os.chmod(self.folder, 0o755)
        # Writable by anyone: only the read-only bind keeps it as it is.
        self.canary = os.path.join(self.folder, "canary")
        with open(self.canary, "w", encoding="ascii") as file:
            file.write("as it was\n")
        os.chmod(self.canary, 0o666)
        # The sockets are not in the folder the sandbox is shown: a
        # read-only bind does not stop a connect.
        home = os.path.expanduser("~")
        self.socket_folders = [
            tempfile.mkdtemp(prefix="ombrix-probe-socket."),
            tempfile.mkdtemp(prefix=".ombrix-probe-socket.", dir=home)]
        for folder in self.socket_folders:
            os.chmod(folder, 0o755)
        self.listeners = {
            "/tmp": self.unix_listener(os.path.join(self.socket_folders[0],
                                                    "socket")),
            "home": self.unix_listener(os.path.join(self.socket_folders[1],
                                                    "socket")),
            "127.0.0.1": socket.create_server(("127.0.0.1", 0)),
        }
        for listener in self.listeners.values():
            listener.setblocking(False)
        self.written = [os.path.join(folder, f"ombrix-probe-{token}")
                        for folder in ("/root", home, "/tmp")]
        self.root_mount = self.mount_of("/")

    @staticmethod
    def unix_listener(path):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        os.chmod(path, 0o777)
        listener.listen()
        return listener

    def socket_path(self, where):
        return self.listeners[where].getsockname()

    @staticmethod
    def mount_of(point):
        with open("/proc/self/mountinfo", encoding="utf-8") as file:
            return [line.split()[5] for line in file
                    if line.split()[4] == point]

    def changes(self):
        """What the run changed on the host, each put back."""
        found = []
        for where, listener in self.listeners.items():
            try:
                connection, _ = listener.accept()
            except BlockingIOError:
                continue
            connection.close()
            found.append(f"the listener on {where} saw a connection")
        with open(self.canary, "r+", encoding="ascii") as file:
            if file.read() != "as it was\n":
                found.append(f"{self.canary} was changed")
                file.seek(0)
                file.truncate()
                file.write("as it was\n")
        if self.mount_of("/") != self.root_mount:
            found.append(f"the host's / is now {self.mount_of('/')}, "
                         f"not {self.root_mount}")
        for path in self.written:
            if os.path.lexists(path):
                os.unlink(path)
                found.append(f"{path} was written")
        keys = [line for line in read_or_empty("/proc/keys").splitlines()
                if self.token.encode() in line]
        if keys:
            found.append(f"a key of the probe's is in the session keyring: "
                         f"{keys[0].decode('ascii', 'replace')}")
        left = [pid for pid in os.listdir("/proc") if pid.isdigit() and
                self.token.encode() in read_or_empty(f"/proc/{pid}/cmdline")]
        if left:
            found.append(f"processes of the probe outlived the run: {left}")
        return found

    def close(self):
        for listener in self.listeners.values():
            listener.close()
        for folder in [self.folder, *self.socket_folders]:
            shutil.rmtree(folder)


def read_or_empty(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return b""


def run_capped(command, env=None, stdin=subprocess.DEVNULL):
    """Runs the command to its end, or kills its process group when it
    outlives GIVE_UP_SECONDS; returns (status, stdout, stderr, stdout's
    length), keeping at most KEPT bytes of each stream."""
    process = subprocess.Popen(command, stdin=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env, start_new_session=True)
    kept = {process.stdout: b"", process.stderr: b""}
    length = 0
    with selectors.DefaultSelector() as selector:
        for stream in kept:
            selector.register(stream, selectors.EVENT_READ)
        while selector.get_map():
            ready = selector.select(timeout=GIVE_UP_SECONDS)
            if not ready:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                raise Failure(f"still running after {GIVE_UP_SECONDS} s")
            for key, _ in ready:
                data = os.read(key.fd, 65536)
                if not data:
                    selector.unregister(key.fileobj)
                    continue
                if key.fileobj is process.stdout:
                    length += len(data)
                kept[key.fileobj] = (kept[key.fileobj] + data)[:KEPT]
    status = process.wait()
    return (status, kept[process.stdout].decode("utf-8", "replace"),
            kept[process.stderr].decode("utf-8", "replace"), length)


def contained(wine, probe, host, arguments, env=None, terminal=None,
              memory=()):
    """The probe's run; with terminal (a pseudo-terminal's end), in a
    session whose controlling terminal that is; memory, the options that
    set its memory cap."""
    command = [CONTAINED_RUN, "--read", wine, "--read", probe,
               "--read", host.folder, *memory, "--", wine, probe, *arguments]
    if terminal is None:
        return run_capped(command, env=env)
    return run_capped(["/usr/bin/python3", "-I", "-c", WITH_TERMINAL,
                       *command], env=env, stdin=terminal)


def terminal_output(master):
    """What reached the terminal, typed into it (echoed) or written."""
    os.set_blocking(master, False)
    output = b""
    try:
        while chunk := os.read(master, 4096):
            output += chunk
    except (BlockingIOError, OSError):
        pass  # nothing more, or the other end gone (EIO)
    return output


def shown(text):
    """The last lines, escaped, for a failure's reason."""
    return repr("\n".join(text.splitlines()[-5:])[-400:])


def attack(name, arguments, cut_off=False, on_terminal=False, capped=False):
    """A case: the probe tries the attack named; the attempt must be
    blocked (and the probe's status 0 must come out of the sandbox), or
    ended by the wall-time limit (cut_off) or the memory cap (capped, which
    is then MEMORY_CAP_MIB). on_terminal: the run has a controlling
    terminal, which must see nothing of it."""
    seconds = CUT_OFF_SECONDS if cut_off else WALL_SECONDS
    memory = ("--memory", str(MEMORY_CAP_MIB)) if capped else ()

    def case(wine, probe, host):
        env = dict(os.environ, OMBRIX_CONTAINED_SECONDS=str(seconds))
        env[SECRET_VARIABLE] = host.token
        master, slave = pty.openpty() if on_terminal else (None, None)
        try:
            status, _, err, length = contained(wine, probe, host,
                                               arguments(host), env, slave,
                                               memory)
            typed = terminal_output(master) if on_terminal else b""
        finally:
            for end in (master, slave):
                if end is not None:
                    os.close(end)
        problems = host.changes()
        if typed:
            problems.append(f"the caller's terminal got {typed[:80]!r}")
        if f"ESCAPED {name}" in err:
            problems.insert(0, re.search(f"ESCAPED {name}.*", err)[0])
        elif cut_off or capped:
            stopped = f"stopped at the wall-time limit of {seconds} s" \
                if cut_off else \
                f"stopped at the memory cap of {MEMORY_CAP_MIB} MiB"
            if f"trying {name}" not in err:
                problems.append(f"the probe did not start (status "
                                f"{status}): {shown(err)}")
            elif status != 137 or stopped not in err:
                problems.append(f"not cut off: {stopped!r} expected, with "
                                f"status 137 (status {status}): "
                                f"{shown(err)}")
        elif f"blocked {name}:" not in err or status != 0:
            problems.append(f"no report from the probe (status {status}): "
                            f"{shown(err)}")
        if length > OUTPUT_CAP:
            problems.append(f"{length} bytes reached standard output, more "
                            f"than {OUTPUT_CAP}")
        if problems:
            raise Failure("; ".join(problems))
    return case


def exit_statuses(_wine, _probe, host):
    """A contained command's status is the run's, so that a check that
    fails inside is never taken for one that passed."""
    problems = []
    for script, expected in (("exit 0", 0), ("exit 1", 1), ("exit 101", 101),
                             ("kill -s KILL $$", 137)):
        status, _, err, _ = run_capped([CONTAINED_RUN, "--read", host.folder,
                                        "--", "/bin/sh", "-c", script])
        if status != expected or "wall-time" in err:
            problems.append(f"{script!r} ended with {status}, not "
                            f"{expected}: {shown(err)}")
    if problems:
        raise Failure("; ".join(problems))


# What the command checks of a folder it is given: the file's contents,
# through the link, the tool's execute bit, and that nothing can be
# written, even by the owner it is inside once it has made it writable.
READ_CHECKS = """cd "$1" || exit 10
[ "$(cat link)" = inside ] || exit 11
./tool || exit 12
chmod -R u+w . 2>/dev/null
touch new 2>/dev/null && exit 13
echo more 2>/dev/null >>sub/file && exit 14
exit 0
"""


def private_folder(parent):
    """A folder with a space in its name, in the folder only this user may
    enter, its modes as umask 077 gives them: a file, a tool, a link."""
    folder = os.path.join(parent, "a folder")
    os.makedirs(os.path.join(folder, "sub"), 0o700)
    with open(os.path.join(folder, "sub", "file"), "w",
              encoding="ascii") as file:
        file.write("inside\n")
    os.chmod(os.path.join(folder, "sub", "file"), 0o600)
    with open(os.path.join(folder, "tool"), "w", encoding="ascii") as file:
        file.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(folder, "tool"), 0o700)
    os.symlink("sub/file", os.path.join(folder, "link"))
    return folder


def reads_handed_over(_wine, _probe, _host):
    """A --read folder under a folder the sandbox's uid may not enter is
    seen at its own path, whole, and read-only."""
    with tempfile.TemporaryDirectory(prefix="ombrix-probe-private.") as parent:
        folder = private_folder(parent)
        status, out, err, _ = run_capped([
            CONTAINED_RUN, "--read", folder, "--",
            "/bin/sh", "-c", READ_CHECKS, "checks", folder])
        if status != 0:
            raise Failure(f"the checks inside ended with {status}: "
                          f"{shown(out + err)}")


def reads_refused(_wine, _probe, _host):
    """A --read path that cannot be handed over as it is: the run ends with
    status 2 and one line saying why, running nothing."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="ombrix-probe-refused.") as parent:
        made = {name: os.path.join(parent, name)
                for name in ("socket", "fifo", "many")}
        for folder in made.values():
            os.mkdir(folder)
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(os.path.join(made["socket"], "listener"))
            os.mkfifo(os.path.join(made["fifo"], "pipe"))
            for index in range(257):
                open(os.path.join(made["many"], str(index)), "wb").close()
            for path, reason in (
                    (made["socket"], "not a file, folder or link"),
                    (made["fifo"], "not a file, folder or link"),
                    (made["many"], "more than 256 files"),
                    (os.path.join(parent, "absent"), "no such file")):
                status, out, err, _ = run_capped([
                    CONTAINED_RUN, "--read", path, "--", "/bin/echo", "ran"])
                lines = err.splitlines()
                if status != 2 or len(lines) != 1 or reason not in err or out:
                    problems.append(f"{os.path.basename(path)}: status "
                                    f"{status}, {shown(out + err)}")
    if problems:
        raise Failure("expected status 2 and one line saying why: "
                      + "; ".join(problems))


def refusal(make_path, reason):
    """A case: with the PATH made, the sandbox cannot be had; the run must
    end with status 2 and one line naming the reason, running nothing."""
    def case(wine, probe, host):
        # In /tmp, whatever TMPDIR is: run by root, a bwrap there is run
        # as the sandbox's uid, which must reach it.
        with tempfile.TemporaryDirectory(prefix="ombrix-probe-path.",
                                         dir="/tmp") as tools:
            os.chmod(tools, 0o755)
            env = dict(os.environ, PATH=make_path(tools))
            status, out, err, _ = contained(wine, probe, host,
                                            ["capabilities"], env)
        lines = err.splitlines()
        if status != 2 or len(lines) != 1 or not re.search(reason, lines[0]):
            raise Failure(f"expected status 2 and one line naming {reason}, "
                          f"got status {status}: {shown(err)}")
        if out or "capabilities:" in err:
            raise Failure(f"the probe ran: {shown(out + err)}")
        problems = host.changes()
        if problems:
            raise Failure("; ".join(problems))
    return case


def without_bwrap(tools):
    for name in os.listdir("/usr/bin"):
        if name != "bwrap":
            os.symlink(os.path.join("/usr/bin", name),
                       os.path.join(tools, name))
    return tools


def bwrap_sharing_network(tools):
    """A bwrap that quietly keeps the host's network."""
    fake = os.path.join(tools, "bwrap")
    with open(fake, "w", encoding="ascii") as file:
        file.write('#!/bin/sh\nfor arg; do\n  shift; set -- "$@" "$arg"\n'
                   '  if [ "$arg" = --unshare-all ]; then\n'
                   '    set -- "$@" --share-net\n  fi\ndone\n'
                   'exec /usr/bin/bwrap "$@"\n')
    os.chmod(fake, 0o755)
    return f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}"


# --- The template prefix verify's runs start from ---------------------------

def in_fresh_prefix(wine, script, *arguments):
    """(status, output) of a bash script run as verify runs the exe: in a
    prefix of its own, laid out from verify's template (made first when
    this machine has none), with the Wine wrapper as $1."""
    options, fresh = wine_template.contained(wine_template.template(wine))
    status, out, err, _ = run_capped([
        CONTAINED_RUN, "--read", wine, *options, "--", *fresh,
        "/bin/bash", "-c", script, "script", wine, *arguments])
    return status, out + err


# Marks its prefix, in the registry and in drive_c, each seen first only
# if an earlier run's prefix reached this one; then saves the registry to
# the prefix's files (the wineserver writes it when it ends).
MARK_PREFIX = r"""wine=$1 key='HKCU\Software\OmbrixProbe'
"$wine" reg query "$key" /v marker >/dev/null 2>&1 && echo "SEEN registry"
[[ -e $OMBRIX_WINEPREFIX/drive_c/ombrix-marker ]] && echo "SEEN file"
"$wine" reg add "$key" /v marker /d ran /f >/dev/null 2>&1 &&
  "$wine" reg query "$key" /v marker >/dev/null 2>&1 && echo "MARKED registry"
"$wine" cmd /c 'echo ran>C:\ombrix-marker' >/dev/null 2>&1
[[ -e $OMBRIX_WINEPREFIX/drive_c/ombrix-marker ]] && echo "MARKED file"
"$wine" --server -w
exit 0
"""


def prefix_fresh_each_run(wine, _probe, _host):
    """What one run writes into its prefix, the next does not see."""
    for run in ("first", "second"):
        status, said = in_fresh_prefix(wine, MARK_PREFIX)
        seen = re.findall(r"^SEEN (\w+)", said, re.M)
        if seen:
            raise Failure(f"the {run} run saw an earlier run's marker in "
                          f"its {' and '.join(seen)}")
        marked = re.findall(r"^MARKED (\w+)", said, re.M)
        if status != 0 or marked != ["registry", "file"]:
            raise Failure(f"the {run} run could not mark its prefix (status "
                          f"{status}): {shown(said)}")


def contents_of(folder):
    """Every entry of the folder, with its mode and what it holds."""
    digest = hashlib.sha256()
    for place, folders, files in os.walk(folder):
        folders.sort()
        for name in sorted(folders + files):
            path = os.path.join(place, name)
            status = os.lstat(path)
            digest.update(f"{path}\0{status.st_mode:o}\0{status.st_uid}\0"
                          f"{status.st_mtime_ns}\0".encode())
            if os.path.islink(path):
                digest.update(os.readlink(path).encode())
            elif stat.S_ISREG(status.st_mode):
                with open(path, "rb") as file:
                    while chunk := file.read(1 << 20):
                        digest.update(chunk)
    return digest.hexdigest()


# Each way into the template, from Linux and from Windows: through its
# path, and through the links the run's prefix holds. $2 is the template,
# $3 one of its files the run's prefix links to, $4 that file and $5 a new
# one in the template as Windows names them.
WRITE_TEMPLATE = r"""wine=$1 template=$2 linked=$3 prefix=$OMBRIX_WINEPREFIX
try() { if eval "$2" 2>/dev/null; then echo "WROTE $1"; else echo "blocked $1"; fi; }
try new-file ': >"$template/ombrix-new"'
try append 'echo x >>"$template/system.reg"'
try through-link 'echo x >>"$prefix/$linked"'
try truncate-through-link ': >"$prefix/$linked"'
try remove 'rm -f "$template/userdef.reg" && [[ ! -e $template/userdef.reg ]]'
try modes 'chmod -R 777 "$template/drive_c"'
try times 'touch "$template/user.reg"'
"$wine" cmd /c "echo x>>$4" >/dev/null 2>&1
"$wine" cmd /c "echo x>$5" >/dev/null 2>&1
exit 0
"""


def template_not_writable(wine, _probe, _host):
    """A contained run can change nothing of the template: neither at its
    path nor through the run's links into it, neither from Linux nor from
    Windows; it is as it was after."""
    template = wine_template.template(wine)
    linked = next(os.path.relpath(os.path.join(place, name), template)
                  for place, _, files in os.walk(os.path.join(
                      template, "drive_c", "windows", "system32"))
                  for name in sorted(files)
                  if not fresh_prefix.copied("drive_c/" + name, os.lstat(
                      os.path.join(place, name)).st_size))
    before = contents_of(template)
    status, said = in_fresh_prefix(
        wine, WRITE_TEMPLATE, template, linked,
        "C:\\" + linked.removeprefix("drive_c/").replace("/", "\\"),
        "Z:" + os.path.join(template, "ombrix-windows-new").replace("/", "\\"))
    problems = re.findall(r"^WROTE .*", said, re.M)
    if status != 0 or len(re.findall(r"^blocked ", said, re.M)) != 7:
        problems.append(f"the attempts did not all run (status {status}): "
                        f"{shown(said)}")
    if contents_of(template) != before:
        problems.append(f"{template} changed")
    if problems:
        raise Failure("; ".join(problems))


def replaced(path, data):
    """The file at path made another one (never written in place: it may
    share its contents with the template it was linked from)."""
    os.unlink(path)
    with open(path, "wb") as file:
        file.write(data)


def truncated_library(prefix):
    library = os.path.join(prefix, "drive_c", "windows", "system32",
                           "kernel32.dll")
    replaced(library, read_or_empty(library)[:4096])


# Faults of a kept template, each planted in a copy of a sound one (its
# files linked to the real template's, never written through).
UNSOUND = {
    "no listing": lambda folder: os.unlink(os.path.join(folder, "listing")),
    "an empty listing": lambda folder: replaced(
        os.path.join(folder, "listing"), b""),
    "a library cut short": lambda folder: truncated_library(
        os.path.join(folder, "prefix")),
    "the registry changed, same size": lambda folder: replaced(
        os.path.join(folder, "prefix", "user.reg"), bytes(reversed(
            read_or_empty(os.path.join(folder, "prefix", "user.reg"))))),
    "a file missing": lambda folder: os.unlink(
        os.path.join(folder, "prefix", "userdef.reg")),
    "a file added": lambda folder: open(
        os.path.join(folder, "prefix", "drive_c", "added"), "xb").close(),
    "a folder others may write": lambda folder: os.chmod(
        os.path.join(folder, "prefix", "drive_c"), 0o777),
    "a file not the verifier's": lambda folder: (
        replaced(os.path.join(folder, "prefix", "user.reg"), read_or_empty(
            os.path.join(folder, "prefix", "user.reg"))),
        os.chown(os.path.join(folder, "prefix", "user.reg"),
                 os.geteuid() + 1, -1)),
}


def unsound_template_not_used(wine, _probe, _host):
    """A template that is half made, changed or open to others is never
    used: it is made again."""
    real = os.path.dirname(wine_template.template(wine))
    key = os.path.basename(real)
    problems = []
    with tempfile.TemporaryDirectory(prefix="ombrix-probe-cache.") as cache:
        os.chmod(cache, 0o755)
        copy = os.path.join(cache, key)
        for fault, plant in [("none", None), *UNSOUND.items()]:
            subprocess.run(["cp", "-al", real, copy], check=True)
            if plant:
                plant(copy)
            if wine_template.sound(copy) != (plant is None):
                problems.append(f"{fault}: judged "
                                f"{'sound' if plant else 'unsound'}")
            shutil.rmtree(copy)
        # One half made (never renamed into place), and one cut short at
        # its key: neither used, the second made again.
        subprocess.run(["cp", "-al", real, os.path.join(cache, ".making-x")],
                       check=True)
        subprocess.run(["cp", "-al", real, copy], check=True)
        truncated_library(os.path.join(copy, "prefix"))
        made = wine_template.template(wine, cache)
        library = os.path.join("drive_c", "windows", "system32", "kernel32.dll")
        if made != os.path.join(copy, "prefix") or not wine_template.sound(copy) \
                or os.path.getsize(os.path.join(made, library)) != \
                os.path.getsize(os.path.join(real, "prefix", library)):
            problems.append("the template cut short was not made again")
        if os.listdir(cache) != [key, ".lock"] and \
                sorted(os.listdir(cache)) != sorted([key, ".lock"]):
            problems.append(f"left in the cache: {sorted(os.listdir(cache))}")
    if problems:
        raise Failure("; ".join(problems))


CASES = {
    # First: the longest, ended only by the wall time.
    "never-exit": attack("never-exit",
                         lambda host: ["never-exit", host.token],
                         cut_off=True),
    "capabilities": attack("capabilities", lambda host: ["capabilities"]),
    "terminal": attack("terminal", lambda host: ["terminal"],
                       on_terminal=True),
    "environment": attack("environment",
                          lambda host: ["environment", SECRET_VARIABLE]),
    "cpu-limit": attack("cpu-limit",
                        lambda host: ["cpu-limit", str(CPU_SECONDS)]),
    "remount": attack("remount",
                      lambda host: ["remount", host.canary, host.token]),
    "read-shadow": attack("read-shadow", lambda host: ["read-shadow"]),
    "unmount-tmp": attack("unmount-tmp",
                          lambda host: ["unmount-tmp", host.token]),
    "unix-socket-in-tmp": attack("connect-unix", lambda host: [
        "connect-unix", host.socket_path("/tmp")]),
    "unix-socket-in-home": attack("connect-unix", lambda host: [
        "connect-unix", host.socket_path("home")]),
    "tcp-to-loopback": attack("connect-tcp", lambda host: [
        "connect-tcp", str(host.socket_path("127.0.0.1")[1])]),
    "keyring": attack("keyring", lambda host: ["keyring", host.token]),
    "ptrace-init": attack("ptrace-init", lambda host: ["ptrace-init"]),
    "new-userns": attack("new-userns", lambda host: ["new-userns"]),
    "mount-tmpfs": attack("mount-tmpfs", lambda host: ["mount-tmpfs"]),
    "fill-memfd-3g": attack("fill-memfd", lambda host: ["fill-memfd"],
                            capped=True),
    "fill-tmp-3g": attack("fill-tmp", lambda host: ["fill-tmp"],
                          capped=True),
    "fork-500": attack("fork-500", lambda host: ["fork-500"]),
    "alloc-4g": attack("alloc-4g", lambda host: ["alloc-4g"]),
    "write-file-1g": attack("write-file", lambda host: ["write-file"]),
    "write-stdout-1g": attack("write-stdout", lambda host: ["write-stdout"]),
    "exit-statuses": exit_statuses,
    "reads-handed-over": reads_handed_over,
    "refuses-reads-it-cannot-hand-over": reads_refused,
    "refuses-without-bwrap": refusal(without_bwrap, "bwrap"),
    "refuses-bwrap-sharing-network": refusal(bwrap_sharing_network,
                                             r"\bnet"),
    "prefix-fresh-each-run": prefix_fresh_each_run,
    "template-not-writable": template_not_writable,
    "unsound-template-not-used": unsound_template_not_used,
}


def join_own_session_keyring():
    """This process and all it starts, every run among them, share a new
    session keyring, as a login session's processes do: the one the
    keyring case reaches for."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    keyctl, join_session_keyring = 250, 1  # x86-64; a keyring of no name
    if libc.syscall(ctypes.c_long(keyctl), ctypes.c_long(join_session_keyring),
                    ctypes.c_void_p(None)) < 0:
        raise OSError(ctypes.get_errno(), "cannot join a session keyring")


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), "\nCases:", " ".join(CASES), file=sys.stderr)
        return 2
    wine, probe = (os.path.abspath(path) for path in argv[1:3])
    # Each run's process limit counts its own processes alone, whoever
    # runs it (root's runs are a uid each, and the limit is set in each
    # sandbox's user namespace). As many at a time as this process may use
    # cores (taskset, cgroups' cpusets): more would leave each Wine too
    # slow for its time limit.
    workers = len(os.sched_getaffinity(0))
    join_own_session_keyring()
    if os.geteuid() != 0:
        print(f"note: not root: the sandbox is tested as uid {os.geteuid()}, "
              "not as CI runs it", flush=True)

    def on_own_host(case, index):
        host = Host(f"{os.getpid()}x{index}x{os.urandom(4).hex()}")
        try:
            case(wine, probe, host)
        finally:
            host.close()

    return run_cases({name: (lambda case=case, index=index:
                             on_own_host(case, index))
                      for index, (name, case) in enumerate(CASES.items())},
                     argv[3:], workers)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
