"""The README's recipe for debugging with the symbols, run as the README
writes it on the symbols zip of the signed shared release: what each
debugger printed must prove that it read the release's PDB (main found in
the exe, at a line of the checkout that defines it) and showed the
checkout's sources. The same recipe on a store whose PDB is another
build's must be refused by each debugger, and prove nothing.

Usage: debugger_recipe.py [CASE...]

The recipe is the README's indented code blocks between the lines
"<!-- debugger:NAME -->" and "<!-- debugger:end -->": "symbols", then
"winedbg" or "lldb", run in one bash -euo pipefail with the variables the
README has the reader set (symbols_zip, sources), from a folder laid out
as the checkout's root is for it (build/windows-x64 is the Windows build),
with no terminal, no standard input and a time limit. The sources are the
shared releases' checkout, reached through a path with a space in it, and
TMPDIR has one too.

Reads the releases that tests/dist/releases.sh makes, in the folder
OMBRIX_TEST_RELEASES names (made first, in a temporary folder, when it is
unset), and OMBRIX_BUILD_DIR, the Windows build (default
build/windows-x64): its Wine wrapper, its tools.env (the sources' path in
the PDB), and the empty program's PDB, which stands for another build's.
Prints "PASS <case>" or "FAIL <case>: <reason>" for each case; exits 0
when all passed.
"""

import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import zipfile

from cases import Failure, run as run_cases, shared_releases
from release import build_env, symbol_store
from release.layout import EXE, PDB, PRODUCT, symbols_name

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
README = os.path.join(ROOT, "README.md")
BUILD = os.path.abspath(os.environ.get("OMBRIX_BUILD_DIR") or
                        os.path.join(ROOT, "build", "windows-x64"))
OTHER_PDB = os.path.join(BUILD, "bench", "empty_program.pdb")
# The longest a debugger's run may take (about 5 s under Wine, 1 s for lldb).
TIME_LIMIT = 120


def block(readme_lines, name):
    """The README's code block of that name, unindented."""
    start, end = f"<!-- debugger:{name} -->", "<!-- debugger:end -->"
    if start not in readme_lines:
        raise Failure(f"README.md has no line {start}")
    text = []
    for line in readme_lines[readme_lines.index(start) + 1:]:
        if line == end:
            if not "".join(text).strip():
                raise Failure(f"README.md: the block {name} is empty")
            return "\n".join(text) + "\n"
        if line and not line.startswith("    "):
            raise Failure(f"README.md: a line of the block {name} is not "
                          f"indented as code: {line}")
        text.append(line[4:])
    raise Failure(f"README.md: the block {name} has no {end}")


class Fixture:
    """What every case reads: the recipe's blocks, the release's symbols
    zip and checkout, the PDB's source path, and a store of the release's
    exe with another build's PDB."""

    def __init__(self, releases, work):
        with open(README, encoding="utf-8") as file:
            lines = file.read().splitlines()
        self.blocks = {name: block(lines, name) for name in ("symbols", "winedbg", "lldb")}
        with open(os.path.join(releases, "releases.json"), encoding="utf-8") as file:
            index = json.load(file)
        self.symbols_zip = symbols_name(index["signed"])
        self.checkout = index["checkout"]
        self.work = work
        # The PDB names the sources under this (C:/src), as Windows paths.
        tools = build_env.tools(BUILD)
        self.source_path = build_env.value(
            tools, "OMBRIX_PDB_SOURCE_PATH", build_env.TOOLS).replace("/", "\\")
        with zipfile.ZipFile(self.symbols_zip) as store:
            exe = next(store.read(name) for name in store.namelist()
                       if name.startswith(f"{EXE}/"))
        with open(OTHER_PDB, "rb") as file:
            other_pdb = file.read()
        self.other_symbols_zip = os.path.join(work, "other-build-symbols.zip")
        with open(self.other_symbols_zip, "wb") as file:
            file.write(symbol_store.store_zip(EXE, exe, PDB, other_pdb))


FIXTURE = None


def recipe(debugger, symbols_zip):
    """Runs the recipe's blocks for that debugger on that symbols zip; its
    exit status and what it printed (standard output and error, as one)."""
    case = tempfile.mkdtemp(prefix=f"{debugger}.", dir=FIXTURE.work)
    os.makedirs(os.path.join(case, "build"))
    os.symlink(BUILD, os.path.join(case, "build", "windows-x64"))
    sources = os.path.join(case, "the sources")
    os.symlink(FIXTURE.checkout, sources)
    tmp = os.path.join(case, "tmp dir")
    os.mkdir(tmp)
    script = os.path.join(case, "recipe.sh")
    with open(script, "w", encoding="utf-8") as file:
        file.write(f"symbols_zip={shlex.quote(symbols_zip)} sources={shlex.quote(sources)}\n")
        file.write(FIXTURE.blocks["symbols"] + FIXTURE.blocks[debugger])
    # A session of its own, so that a run past the limit is ended whole,
    # Wine's processes with it.
    process = subprocess.Popen(
        ["bash", "-euo", "pipefail", script], cwd=case, env=dict(os.environ, TMPDIR=tmp),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        start_new_session=True)
    try:
        output, _ = process.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        raise Failure(f"the {debugger} recipe did not end within {TIME_LIMIT} s: "
                      f"{excerpt(output.decode(errors='replace'))}") from None
    return process.returncode, output.decode(errors="replace")


def excerpt(output):
    return " | ".join(output.splitlines()[-12:])


def checkout_line(windows_path, number):
    """Line NUMBER of the checkout's file that the PDB names by that path;
    it must be a line that defines main."""
    prefix = FIXTURE.source_path + "\\"
    if not windows_path.startswith(prefix):
        raise Failure(f"{windows_path} is not under the PDB's source path {FIXTURE.source_path}")
    path = os.path.join(FIXTURE.checkout, *windows_path[len(prefix):].split("\\"))
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    if not 1 <= number <= len(lines):
        raise Failure(f"{path} has no line {number}")
    if not re.search(r"\bmain\s*\(", lines[number - 1]):
        raise Failure(f"line {number} of {path} does not define main: {lines[number - 1]!r}")
    return lines[number - 1]


def winedbg_proof(output):
    """winedbg stopped at the exe's main, at its line of the checkout,
    showed that line from the checkout, and its backtrace starts there."""
    stop = re.search(rf"^Breakpoint 1 at 0x[0-9a-f]+ main \[(.+):(\d+)\] in {PRODUCT}$",
                     output, re.M)
    if not stop:
        raise Failure(f"no breakpoint at {PRODUCT}!main at a line of source: {excerpt(output)}")
    path, number = stop.group(1), int(stop.group(2))
    text = checkout_line(path, number)
    if f"{number}\t{text}" not in output.splitlines():
        raise Failure(f"line {number} was not shown from the checkout: {excerpt(output)}")
    if not re.search(rf"^=>0 0x[0-9a-f]+ main\(\) \[{re.escape(path)}:{number}\] in {PRODUCT} ",
                     output, re.M):
        raise Failure(f"the backtrace does not start at main: {excerpt(output)}")


def lldb_proof(output):
    """lldb found main in the exe at its line of the checkout, resolved a
    breakpoint in main's file at or after that line, and listed main from
    the checkout."""
    found = re.search(rf"^\s*Summary: {re.escape(EXE)}`main at ([^:\s]+):(\d+)$", output, re.M)
    if not found:
        raise Failure(f"image lookup did not find main with its line: {excerpt(output)}")
    name, number = found.group(1), int(found.group(2))
    where = re.search(rf"^Breakpoint 1: where = {re.escape(EXE)}`main \+ \d+ at "
                      rf"{re.escape(name)}:(\d+), address = 0x", output, re.M)
    if not where or int(where.group(1)) < number:
        raise Failure(f"the breakpoint did not resolve in main's body: {excerpt(output)}")
    listed = re.search(r"^File: (.+)$", output, re.M)
    if not listed or not listed.group(1).endswith("\\" + name):
        raise Failure(f"source list did not list main's file: {excerpt(output)}")
    text = checkout_line(listed.group(1), number)
    if not re.search(rf"^\s*{number}\s+{re.escape(text)}$", output, re.M):
        raise Failure(f"line {number} was not listed from the checkout: {excerpt(output)}")


PROOFS = {"winedbg": winedbg_proof, "lldb": lldb_proof}
# What each debugger says when the PDB it is given is not the exe's.
REFUSALS = {"winedbg": f"No symbols found for {PRODUCT}!main",
            "lldb": "does not match any existing module"}


def with_release_symbols(debugger):
    def case():
        status, output = recipe(debugger, FIXTURE.symbols_zip)
        if status != 0:
            raise Failure(f"the recipe ended with status {status}: {excerpt(output)}")
        PROOFS[debugger](output)
    return case


def with_other_build_pdb(debugger):
    def case():
        _, output = recipe(debugger, FIXTURE.other_symbols_zip)
        if REFUSALS[debugger] not in output:
            raise Failure(f"{debugger} did not say {REFUSALS[debugger]!r}: {excerpt(output)}")
        try:
            PROOFS[debugger](output)
        except Failure:
            return
        raise Failure(f"{debugger} used another build's PDB: {excerpt(output)}")
    return case


CASES = {
    "winedbg": with_release_symbols("winedbg"),
    "lldb": with_release_symbols("lldb"),
    "winedbg-other-build-pdb": with_other_build_pdb("winedbg"),
    "lldb-other-build-pdb": with_other_build_pdb("lldb"),
}


def main(argv):
    global FIXTURE
    names = argv[1:]
    if any(name not in CASES for name in names):
        return run_cases(CASES, names)  # names the cases, runs none
    with tempfile.TemporaryDirectory(prefix="ombrix-debugger-recipe.") as work:
        try:
            FIXTURE = Fixture(shared_releases(work, BUILD), work)
        except Failure as failure:
            print(f"FAIL: {failure}")
            return 1
        # One case at a time: the winedbg cases share the build's Wine prefix.
        return run_cases(CASES, names)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
