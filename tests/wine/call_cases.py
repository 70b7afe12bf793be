"""Runs ombrix_vpn_service.exe under Wine's relay trace and checks which
Windows calls its own code makes, in order, for each kind of standard error.

Usage: call_cases.py --pdbutil LLVM-PDBUTIL --driver NOTICE-DRIVER.exe
                     WINE EXE [CASE...]

WINE is the build's wrapper for Wine; the PDB is the one beside EXE. Runs
the cases named, or all, and prints "PASS <case>" or "FAIL <case>: <reason>"
for each; exits 0 when all passed.
"""

import argparse
import os
import shlex
import subprocess
import sys
import tempfile

import relay_trace
from cases import Failure, run as run_cases

FIND = ["KERNEL32.GetStdHandle", "KERNEL32.GetConsoleMode"]
EXIT = ["KERNEL32.ExitProcess"]
# Files and pipes: one write of the bytes as they are.
BYTE_PATH = FIND + ["ntdll.NtWriteFile"] + EXIT
# A console that shows UTF-8: the same bytes, once its code page is known.
UTF8_CONSOLE = FIND + ["KERNEL32.GetConsoleOutputCP", "ntdll.NtWriteFile"] + EXIT
# Any other console: UTF-16, converted and written once.
CONSOLE = FIND + ["KERNEL32.GetConsoleOutputCP",
                  "KERNEL32.MultiByteToWideChar",
                  "KERNEL32.WriteConsoleW"] + EXIT
# A file opened for overlapped I/O refuses a write without an offset; the
# write is made again at the end of the file, and Wine completes it
# asynchronously, so the program waits for it.
OVERLAPPED_FILE = FIND + ["ntdll.NtWriteFile", "ntdll.NtWriteFile",
                          "ntdll.ZwWaitForSingleObject"] + EXIT


def traced():
    """The environment for a run under the relay trace."""
    return dict(os.environ, WINEDEBUG=relay_trace.TRACE_CHANNELS)


def run_traced(command, **streams):
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, env=traced(),
                              timeout=120, check=False, **streams)
    except subprocess.TimeoutExpired as timeout:
        raise Failure(f"still running after {timeout.timeout} s") from None


def stderr_to_file(wine, exe, driver):
    # The trace goes to the process's Unix standard error, with the notice.
    with tempfile.TemporaryFile() as trace:
        run_traced([wine, exe], stdout=subprocess.DEVNULL, stderr=trace)
        trace.seek(0)
        return trace.read()


def stderr_to_pipe(wine, exe, driver):
    return run_traced([wine, exe], stdout=subprocess.DEVNULL,
                      stderr=subprocess.PIPE).stderr


def through_driver(driver_case):
    """The driver starts the program; the trace of both goes to a file."""
    def case(wine, exe, driver):
        with tempfile.TemporaryFile() as trace:
            run_traced([wine, driver, exe, driver_case],
                       stdout=subprocess.DEVNULL, stderr=trace)
            trace.seek(0)
            return trace.read()
    return case


def on_console(code_page):
    """The driver runs the program on a real console, which Wine gives to a
    process under a pseudo-terminal, at the given output code page."""
    def case(wine, exe, driver):
        with tempfile.NamedTemporaryFile() as trace:
            command = shlex.join([wine, driver, exe, f"console-{code_page}"])
            run_traced(["script", "-qec",
                        f"{command} 2>{shlex.quote(trace.name)}",
                        "/dev/null"], stdout=subprocess.DEVNULL)
            return trace.read()
    return case


CASES = {
    "file": (stderr_to_file, BYTE_PATH),
    "pipe": (stderr_to_pipe, BYTE_PATH),
    "overlapped-file": (through_driver("overlapped-file"), OVERLAPPED_FILE),
    "console-437": (on_console(437), CONSOLE),
    "console-932": (on_console(932), CONSOLE),
    "console-65001": (on_console(65001), UTF8_CONSOLE),
}


def check(name, wine, exe, driver, code):
    run, expected = CASES[name]
    try:
        calls = relay_trace.program_calls(run(wine, exe, driver),
                                          os.path.basename(exe), code)
    except RuntimeError as error:
        raise Failure(str(error)) from None
    if calls != expected:
        raise Failure("the program called\n  " + "\n  ".join(calls) +
                      "\nexpected\n  " + "\n  ".join(expected))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pdbutil", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("wine")
    parser.add_argument("exe")
    parser.add_argument("cases", nargs="*", metavar="CASE")
    arguments = parser.parse_args(argv[1:])
    code = relay_trace.OwnCode(arguments.pdbutil,
                               os.path.splitext(arguments.exe)[0] + ".pdb")
    return run_cases(
        {name: (lambda name=name: check(name, arguments.wine, arguments.exe,
                                        arguments.driver, code))
         for name in CASES}, arguments.cases)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
