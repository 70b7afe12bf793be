"""Runs the exe under Wine with standard output and standard error each to
a file of its own, and checks that standard error is exactly the notice,
standard output empty and the exit status the one the notice ends with.

Usage: notice_check.py WINE EXE NOTICE STATUS

Verify runs it inside its sandbox, with the notice and status the build
read from the program's sources; the tests use run_to_files(). Standing
alone (only the standard library): the sandbox holds no more than it needs.
"""

import subprocess
import sys
import tempfile

SECONDS = 60


def run_to_files(command, **streams):
    """(exit status, standard output, standard error) of a run to its end,
    each stream to a file of its own; TimeoutExpired after SECONDS."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, timeout=SECONDS, check=False,
                                **streams).returncode
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def problems(command, notice, status):
    """What differs from the notice, no output and the status, as lines."""
    try:
        actual_status, out, err = run_to_files(command)
    except subprocess.TimeoutExpired:
        return [f"still running after {SECONDS} s"]
    said = []
    for what, actual, expected in (("exit status", actual_status, status),
                                   ("standard error", err, notice),
                                   ("standard output", out, b"")):
        if actual != expected:
            said.append(f"{what}: expected {expected!r}, got {actual[:300]!r}"
                        if isinstance(actual, bytes) else
                        f"{what}: expected {expected!r}, got {actual!r}")
    return said


def main(argv):
    if len(argv) != 5 or not argv[4].isdigit():
        print(__doc__.strip(), file=sys.stderr)
        return 2
    wine, exe, notice, status = argv[1:]
    said = problems([wine, exe], notice.encode("utf-8"), int(status))
    for line in said:
        print(f"FAIL {line}")
    return 1 if said else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
