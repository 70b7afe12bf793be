"""Runs ombrix_vpn_service.exe under Wine with its standard streams set up
from the Linux side, and checks what it wrote and how it ended.

Usage: notice_cases.py WINE EXE [CASE...]

WINE is the build's wrapper for Wine. Runs the cases named, or all, and
prints "PASS <case>" or "FAIL <case>: <reason>" for each; exits 0 when all
passed.
"""

import os
import subprocess
import tempfile
import sys

from cases import EXPECTED, Failure, expect, run as run_cases
from release.sandbox import notice_check

NOTICE = EXPECTED["notice"].encode("utf-8")
NOTICE_GIVEN = EXPECTED["exit_status"]["notice_given"]
ABNORMAL_END = EXPECTED["exit_status"]["abnormal_end"]

ARGUMENT_LISTS = {
    "none": [],
    "many": [str(n) for n in range(200)],
    "quoted": ['a "quoted" word', "back\\slash\\", "", "  spaces  ", "--help"],
    "non-ascii": ["é", "日本語", "😀", "Ωmbrix"],
    "long": ["x" * 30000],
    "service-like": ["start", "/service", "-install", "--config=C:\\x.ini"],
}


def run(command, **streams):
    """Runs the program to its end; returns its exit status."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, timeout=60,
                              check=False, **streams).returncode
    except subprocess.TimeoutExpired as timeout:
        raise Failure(f"still running after {timeout.timeout} s") from None


def run_to_files(command):
    """Standard output and standard error each to a file of their own, as
    verify's notice check runs the program."""
    try:
        return notice_check.run_to_files(command)
    except subprocess.TimeoutExpired as timeout:
        raise Failure(f"still running after {timeout.timeout} s") from None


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
    if len(argv) < 3:
        print(__doc__.strip(), "\nCases:", " ".join(CASES), file=sys.stderr)
        return 2
    command = argv[1:3]
    return run_cases({name: (lambda case=case: case(command))
                      for name, case in CASES.items()}, argv[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
