"""The one way the release tools start a command: found on PATH, with no
terminal and nothing on standard input, a clean environment, bounded time
and bounded output; and when a command is missing, the Debian package that
scripts/debian-packages.tsv names for it.

    run(command, timeout=..., kept_bytes=..., env=..., cwd=..., text=...)
    python3 -m release.tools signer    the program that signs the exe
"""

import os
import selectors
import signal
import subprocess
import sys
import time

_TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "scripts", "debian-packages.tsv")
# What signs the exe (Authenticode): dist runs it, the SBOM names it.
SIGNER = "osslsigncode"
TIMEOUT = 120


class ToolProblem(Exception):
    """A command could not be run here (missing, or out of time): a fault of
    the machine, not of what the command was given."""


def package_of(command):
    """The Debian package that provides a command, or None."""
    with open(_TABLE, encoding="utf-8") as file:
        for line in file:
            if line.startswith("#") or "\t" not in line:
                continue
            package, commands = line.rstrip("\n").split("\t")[:2]
            if command in commands.split(","):
                return package
    return None


def missing(command, package=None):
    """The message for a command that is not found: the package named, or
    the one the table names for it."""
    name = os.path.basename(command)
    package = package or package_of(name)
    return f"{name} not found" + (
        f"; install the Debian package {package}" if package else "")


def clean_environment():
    """What a tool is given of ours: where to find programs and a locale,
    nothing that could change what it does (OPENSSL_CONF, LD_PRELOAD,
    PYTHONPATH...)."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8"}


def run(command, *, timeout=TIMEOUT, kept_bytes=None, env=None, cwd=None,
        text=True):
    """Runs command to its end and returns its CompletedProcess, keeping
    all of each stream, or at most kept_bytes of it when given (the rest is
    read and dropped: for what is only shown). Raises ToolProblem when it
    is missing or runs longer than timeout seconds (it is then killed, with
    everything it started)."""
    try:
        process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True, cwd=cwd,
            env=clean_environment() if env is None else env)
    except FileNotFoundError:
        raise ToolProblem(missing(command[0])) from None
    kept = {process.stdout: bytearray(), process.stderr: bytearray()}
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        for stream in kept:
            selector.register(stream, selectors.EVENT_READ)
        while selector.get_map():
            ready = selector.select(max(0, deadline - time.monotonic()))
            if not ready:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                for stream in kept:
                    stream.close()
                raise ToolProblem(f"{os.path.basename(command[0])} ran "
                                  f"longer than {timeout} s")
            for key, _ in ready:
                data = os.read(key.fd, 65536)
                if not data:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                elif kept_bytes is None:
                    kept[key.fileobj] += data
                elif len(kept[key.fileobj]) < kept_bytes:
                    kept[key.fileobj] += data[:kept_bytes - len(kept[key.fileobj])]
    out, err = (bytes(kept[process.stdout]), bytes(kept[process.stderr]))
    if text:
        out, err = (out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
    return subprocess.CompletedProcess(command, process.wait(), out, err)


if __name__ == "__main__":
    if sys.argv[1:] != ["signer"]:
        print("usage: python3 -m release.tools signer", file=sys.stderr)
        sys.exit(2)
    print(SIGNER)
