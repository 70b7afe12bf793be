"""Runs ombrix_vpn_service.exe under Wine's relay trace and checks which
Windows calls its own code makes, in order, for each kind of standard error.

Usage: call_cases.py CASE --pdbutil LLVM-PDBUTIL --driver NOTICE-DRIVER.exe
                     -- WINE-COMMAND... EXE

The PDB is the one beside EXE. Prints what it saw when a check fails and
exits 1; 0 on a pass.
"""

import os
import shlex
import subprocess
import sys
import tempfile

import relay_trace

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


def traced(wine):
    """The Wine command with the relay trace on, in place of its own
    debug channels."""
    command = [word for word in wine if not word.startswith("WINEDEBUG=")]
    return ["env", f"WINEDEBUG={relay_trace.TRACE_CHANNELS}"] + command


def stderr_to_file(wine, exe, driver):
    # The trace goes to the process's Unix standard error, with the notice.
    with tempfile.TemporaryFile() as trace:
        subprocess.run(traced(wine) + [exe], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=trace, timeout=120,
                       check=False)
        trace.seek(0)
        return trace.read()


def stderr_to_pipe(wine, exe, driver):
    return subprocess.run(traced(wine) + [exe], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=120, check=False).stderr


def through_driver(*driver_arguments):
    """The driver starts the program; the trace of both goes to a file."""
    def case(wine, exe, driver):
        with tempfile.TemporaryFile() as trace:
            subprocess.run(traced(wine) + [driver, *driver_arguments, exe],
                           stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=trace,
                           timeout=120, check=False)
            trace.seek(0)
            return trace.read()
    return case


def on_console(code_page):
    """The driver runs the program on a real console, which Wine gives to a
    process under a pseudo-terminal, at the given output code page."""
    def case(wine, exe, driver):
        with tempfile.NamedTemporaryFile() as trace:
            command = shlex.join(traced(wine) + [driver, "console",
                                                 str(code_page), exe])
            subprocess.run(["script", "-qec", f"{command} 2>{trace.name}",
                            "/dev/null"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, timeout=120,
                           check=False)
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


def parse(argv):
    try:
        split = argv.index("--")
        options, rest = argv[1:split], argv[split + 1:]
        name, pdbutil_flag, pdbutil, driver_flag, driver = options
    except ValueError:
        return None
    if (name not in CASES or pdbutil_flag != "--pdbutil"
            or driver_flag != "--driver" or len(rest) < 2):
        return None
    return name, pdbutil, driver, rest[:-1], rest[-1]


def main(argv):
    parsed = parse(argv)
    if parsed is None:
        print(__doc__.strip(), "\nCases:", " ".join(CASES), file=sys.stderr)
        return 2
    name, pdbutil, driver, wine, exe = parsed
    run, expected = CASES[name]
    code = relay_trace.OwnCode(pdbutil, os.path.splitext(exe)[0] + ".pdb")
    calls = relay_trace.program_calls(run(wine, exe, driver),
                                      os.path.basename(exe), code)
    if calls != expected:
        print(f"FAIL {name}: the program called\n  " + "\n  ".join(calls) +
              "\nexpected\n  " + "\n  ".join(expected))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
