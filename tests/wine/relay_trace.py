"""The Windows calls that a program's own code makes, read from Wine's relay
trace.

Wine's relay trace (WINEDEBUG=+pid,+relay,+loaddll) names every call between
modules, with the address it returns to. A call is the program's own when
it returns into a procedure that the PDB places in the same module as
`main`: with link-time optimisation that module is all of the program's
code, and none of its C runtime's start-up code, which makes calls of its
own (malloc, _initterm, ...) before and after.
"""

import re
import subprocess

TRACE_CHANNELS = "+pid,+relay,+loaddll"

_MODULE = re.compile(r"^\s*Mod \d+ \|", re.M)
_PROCEDURE = re.compile(
    r"S_[GL]PROC32 \[[^\]]*\] `(?P<name>[^`]*)`\s*\n"
    r"\s*parent = \d+, end = \d+, addr = (?P<section>\d+):(?P<offset>\d+), "
    r"code size = (?P<size>\d+)")


def own_code(pdbutil, pdb):
    """(section, start, end) of each procedure compiled together with main."""
    symbols = subprocess.run([pdbutil, "dump", "-symbols", pdb], check=True,
                             capture_output=True, text=True).stdout
    for module in _MODULE.split(symbols):
        procedures = list(_PROCEDURE.finditer(module))
        if any(p["name"] == "main" for p in procedures):
            return [(int(p["section"]), int(p["offset"]),
                     int(p["offset"]) + int(p["size"])) for p in procedures]
    raise RuntimeError(f"{pdb} has no procedure named main")


def section_addresses(pdbutil, pdb):
    """The virtual address of each section, by its 1-based number."""
    headers = subprocess.run([pdbutil, "dump", "-section-headers", pdb],
                             check=True, capture_output=True,
                             text=True).stdout
    found = re.findall(r"SECTION HEADER #(\d+)\s*\n.*?\n.*?\n\s*([0-9A-F]+) "
                       r"virtual address", headers)
    return {int(number): int(address, 16) for number, address in found}


class OwnCode:
    """The program's own code, as ranges of relative virtual addresses."""

    def __init__(self, pdbutil, pdb):
        sections = section_addresses(pdbutil, pdb)
        self.ranges = [(sections[s] + start, sections[s] + end)
                       for s, start, end in own_code(pdbutil, pdb)]

    def contains(self, rva):
        return any(start <= rva < end for start, end in self.ranges)


def program_calls(trace, exe_name, code):
    """The calls, as "DLL.Function", that the process which loaded exe_name
    made from its own code, in order."""
    lines = trace.decode("utf-8", "replace").splitlines()
    loaded = re.compile(r"^([0-9a-f]{4}):[0-9a-f]{4}:trace:loaddll:.*"
                        r"Loaded L\"[^\"]*\\\\" + re.escape(exe_name) +
                        r"\" at ([0-9A-Fa-f]+): native", re.I)
    processes = [(m[1], int(m[2], 16)) for m in map(loaded.match, lines) if m]
    if len(processes) != 1:
        raise RuntimeError(f"{exe_name} was loaded {len(processes)} times "
                           "in the trace, not once")
    pid, base = processes[0]
    call = re.compile("^" + pid + r":[0-9a-f]{4}:Call ([\w.]+)\(.*\) "
                      r"ret=([0-9a-f]+)$")
    calls = []
    for match in map(call.match, lines):
        if match and code.contains(int(match[2], 16) - base):
            calls.append(match[1])
    return calls
