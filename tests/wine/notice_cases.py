"""Runs ombrix_vpn_service.exe under Wine with its standard streams set up
from the Linux side, and checks what it wrote and how it ended.

Usage: notice_cases.py CASE -- WINE-COMMAND... EXE

Each case prints what it saw when a check fails and exits 1; 0 on a pass.
"""

import os
import subprocess
import sys
import tempfile

NOTICE = b"The Ombrix VPN service is available on macOS.\n"
NOTICE_GIVEN = 1
ABNORMAL_END = 101

ARGUMENT_LISTS = {
    "none": [],
    "many": [str(n) for n in range(200)],
    "quoted": ['a "quoted" word', "back\\slash\\", "", "  spaces  ", "--help"],
    "non-ascii": ["é", "日本語", "😀", "Ωmbrix"],
    "long": ["x" * 30000],
    "service-like": ["start", "/service", "-install", "--config=C:\\x.ini"],
}


class Failure(Exception):
    pass


def expect(what, actual, expected):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def run(command, **streams):
    """Runs the program to its end; returns its exit status."""
    return subprocess.run(command, stdin=subprocess.DEVNULL, timeout=60,
                          check=False, **streams).returncode


def run_to_files(command):
    """Standard output and standard error each to a file of their own."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = run(command, stdout=out, stderr=err)
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def stderr_to_file(command):
    status, out, err = run_to_files(command)
    expect("exit status", status, NOTICE_GIVEN)
    expect("standard error", err, NOTICE)
    expect("standard output", out, b"")


def arguments(name):
    def case(command):
        status, out, err = run_to_files(command + ARGUMENT_LISTS[name])
        expect("exit status", status, NOTICE_GIVEN)
        expect("standard error", err, NOTICE)
        expect("standard output", out, b"")
    return case


def stderr_to_pipe(command):
    result = subprocess.run(command, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            timeout=60, check=False)
    expect("exit status", result.returncode, NOTICE_GIVEN)
    expect("standard error", result.stderr, NOTICE)


def stderr_to_closed_pipe(command):
    reader, writer = os.pipe()
    os.close(reader)  # nobody will ever read: the write must fail
    try:
        status = run(command, stdout=subprocess.DEVNULL, stderr=writer)
    finally:
        os.close(writer)
    expect("exit status", status, ABNORMAL_END)


def stderr_to_full_disk(command):
    with open("/dev/full", "wb") as full:
        status = run(command, stdout=subprocess.DEVNULL, stderr=full)
    expect("exit status", status, ABNORMAL_END)


def stderr_closed(command):
    # The shell's 2>&-: the process starts with no file descriptor 2.
    with tempfile.TemporaryFile() as out:
        status = run(command, stdout=out,
                     preexec_fn=lambda: os.close(2))
        out.seek(0)
        expect("exit status", status, NOTICE_GIVEN)
        expect("standard output", out.read(), b"")


CASES = {
    "stderr-to-file": stderr_to_file,
    "stderr-to-pipe": stderr_to_pipe,
    "stderr-to-closed-pipe": stderr_to_closed_pipe,
    "stderr-to-full-disk": stderr_to_full_disk,
    "stderr-closed": stderr_closed,
    **{f"arguments-{name}": arguments(name) for name in ARGUMENT_LISTS},
}


def main(argv):
    if len(argv) < 4 or argv[2] != "--" or argv[1] not in CASES:
        print(__doc__.strip(), "\nCases:", " ".join(CASES), file=sys.stderr)
        return 2
    try:
        CASES[argv[1]](argv[3:])
    except Failure as failure:
        print(f"FAIL {argv[1]}: {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
