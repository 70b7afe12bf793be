"""Figures for the Windows build: sizes, start-to-exit time under Wine
against an empty program, and the write calls one run makes; the time
dist's signing takes with the key as a file and in a software token
(signing.sh); then the time verify takes over a release: a first run
(which makes verify's template Wine prefix first unless it was kept
already, and says which), the median of the runs after it, and one run
with --rebuild.

Usage: bench.py --pdbutil LLVM-PDBUTIL --build BUILD WINE EXE EMPTY-PROGRAM
(run by `make bench`, which names the build's own). WINE is the build's
wrapper for Wine; BUILD the Windows build folder verify runs with. The
release is made here, once, by dist from a committed copy of the working
tree. Exits 1 when a figure misses its target, or when dist or verify
fails (with their output).
"""

import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "wine"))
import relay_trace  # noqa: E402
from release import build_env, layout  # noqa: E402
from release.sandbox import wine_template  # noqa: E402

RUNS = 41  # of each program, interleaved so that drift hits both alike
# A fresh wineserver starts Wine's own services, which take seconds to
# settle and slow every process started meanwhile.
WARM_UP_SECONDS = 8

TARGETS = {
    "size without resources": 16 * 1024 + 512,
    "whole size": 32 * 1024,
    "time ratio": 1.05,
}


def image_sizes(path):
    pe = pefile.PE(path)
    size = os.path.getsize(path)
    rsrc = sum(s.SizeOfRawData for s in pe.sections
               if s.Name.rstrip(b"\0") == b".rsrc")
    resources = icons = 0
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                resources += language.data.struct.Size
                if kind.id == pefile.RESOURCE_TYPE["RT_ICON"]:
                    icons += language.data.struct.Size
    return {"size": size, "size without resources": size - rsrc,
            "resource section": rsrc, "resource data": resources,
            "icon images": icons}


def time_one(wine, exe):
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        subprocess.run([wine, exe], stdin=subprocess.DEVNULL, stdout=null,
                       stderr=null, check=False)
        return time.perf_counter() - start


def median_times(wine, product, empty):
    warm_up_ends = time.monotonic() + WARM_UP_SECONDS
    while time.monotonic() < warm_up_ends:
        time_one(wine, product)
        time_one(wine, empty)
    product_times, empty_times = [], []
    for _ in range(RUNS):
        product_times.append(time_one(wine, product))
        empty_times.append(time_one(wine, empty))
    return statistics.median(product_times), statistics.median(empty_times)


WRITE_CALLS = {"ntdll.NtWriteFile", "KERNEL32.WriteConsoleW",
               "KERNEL32.WriteFile", "KERNEL32.WriteConsoleA"}


def write_calls(trace, exe, code):
    """Counts the program's own calls to the write functions."""
    calls = relay_trace.program_calls(trace, os.path.basename(exe), code)
    return sum(1 for call in calls if call in WRITE_CALLS)


def traced():
    return dict(os.environ, WINEDEBUG=relay_trace.TRACE_CHANNELS)


def byte_path_writes(wine, exe, code):
    with tempfile.TemporaryFile() as log:
        subprocess.run([wine, exe], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=log, env=traced(),
                       check=False)
        log.seek(0)
        return write_calls(log.read(), exe, code)


def console_path_writes(wine, exe, code):
    # Under a pseudo-terminal Wine gives the program a real console.
    with tempfile.NamedTemporaryFile() as log:
        subprocess.run(
            ["script", "-qec",
             f"{shlex.join([wine, exe])} 2>{shlex.quote(log.name)}",
             "/dev/null"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            env=traced(), check=False)
        return write_calls(log.read(), exe, code)


VERIFY_RUNS = 3
# Packages git ignores that dist would otherwise install again from npm.
NODE_MODULES = os.path.join("release", "sbom_validator", "node_modules")


class ReleaseToolFailed(Exception):
    def __init__(self, what, result):
        super().__init__(f"{what} exited with {result.returncode} (its "
                         "output is above)")
        self.output = result.stdout


def run_release_tool(what, command, **options):
    """Runs dist or verify with its output kept; their exit status alone
    says whether they passed, and their output is shown when not."""
    result = subprocess.run(command, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace", check=False,
                            **options)
    if result.returncode != 0:
        raise ReleaseToolFailed(what, result)


def committed_copy(checkout):
    """The working tree, committed in a repository of its own at checkout:
    dist builds releases from commits, and --rebuild that commit again."""
    listed = subprocess.run(
        ["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
         "--exclude-standard"], capture_output=True, check=True).stdout
    # A file deleted but not yet committed is listed and is not there.
    present = [name for name in listed.split(b"\0")
               if name and os.path.lexists(os.path.join(os.fsencode(ROOT), name))]
    os.mkdir(checkout)
    packed = subprocess.run(["tar", "-C", ROOT, "--null", "-T", "-", "-cf", "-"],
                            input=b"\0".join(present), capture_output=True,
                            check=True).stdout
    subprocess.run(["tar", "-C", checkout, "-xf", "-"], input=packed,
                   check=True)
    if os.path.isdir(os.path.join(ROOT, NODE_MODULES)):
        # With their dates, so that dist finds them up to date.
        shutil.copytree(os.path.join(ROOT, NODE_MODULES),
                        os.path.join(checkout, NODE_MODULES), symlinks=True)
    git = ["git", "-C", checkout, "-c", "user.name=bench",
           "-c", "user.email=bench@example.invalid", "-c", "commit.gpgsign=false",
           "-c", "init.defaultBranch=main"]
    subprocess.run(git + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "bench snapshot"], check=True)


def release_environment(**settings):
    """The caller's environment without any OMBRIX_ setting (a signing key
    among them), plus these."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("OMBRIX_")}
    env.update(settings)
    return env


def verify_times(build, work):
    """For a release dist makes of the working tree: whether verify's
    template Wine prefix was kept already, the time of a first verify (which
    makes that template when it was not), the median time of VERIFY_RUNS
    verifies after it, and the time of one verify --rebuild."""
    checkout, out = os.path.join(work, "checkout"), os.path.join(work, "out")
    committed_copy(checkout)
    run_release_tool("dist", [os.path.join(checkout, "release", "dist", "dist.sh")],
                     env=release_environment(OMBRIX_DIST_DIR=out))
    version = build_env.value(build_env.identity(build), "OMBRIX_VERSION",
                              build_env.IDENTITY)
    archive = os.path.join(out, layout.archive_name(version))
    env = release_environment(OMBRIX_BUILD_DIR=build, PYTHONPATH=ROOT)
    verify = [sys.executable, "-B", "-P", "-m", "release.verify", archive]

    def timed(what, command):
        start = time.perf_counter()
        run_release_tool(what, command, env=env)
        return time.perf_counter() - start

    try:
        cached = wine_template.cached()
    except wine_template.TemplateProblem:
        cached = False
    first = timed("verify", verify)
    plain = statistics.median(timed("verify", verify)
                              for _ in range(VERIFY_RUNS))
    return cached, first, plain, timed(
        "verify --rebuild", verify + ["--rebuild", "--repo", checkout])


def signing_times(exe):
    """What signing.sh measured: {(way, step): seconds}."""
    result = subprocess.run([os.path.join(ROOT, "bench", "signing.sh"), exe],
                            stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, check=False)
    if result.returncode != 0:
        raise ReleaseToolFailed("signing.sh", subprocess.CompletedProcess(
            result.args, result.returncode, result.stdout + result.stderr))
    return {(way, step): float(seconds) for way, step, seconds in
            (line.split() for line in result.stdout.splitlines())}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pdbutil", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("wine")
    parser.add_argument("exe")
    parser.add_argument("empty")
    arguments = parser.parse_args(argv[1:])
    wine, product, empty = arguments.wine, arguments.exe, arguments.empty

    sizes = image_sizes(product)
    subprocess.run([wine, "--init"], check=True)
    # One wineserver for all the runs, kept alive in between.
    subprocess.run([wine, "--server", "-p"], check=True)
    product_time, empty_time = median_times(wine, product, empty)
    ratio = product_time / empty_time
    code = relay_trace.OwnCode(arguments.pdbutil,
                               os.path.splitext(product)[0] + ".pdb")
    writes = {"byte path": byte_path_writes(wine, product, code),
              "console path": console_path_writes(wine, product, code)}
    subprocess.run([wine, "--server", "-k"], check=False)
    subprocess.run([wine, "--server", "-w"], check=False)

    missed = []

    def report(label, value, unit="", target=None, within=True, note=None):
        verdict = f"  ({note})" if note else ""
        if target is not None:
            verdict = f"  (target {target}: {'met' if within else 'MISSED'})"
            if not within:
                missed.append(label)
        print(f"{label:<32} {value}{unit}{verdict}")

    report("exe size", sizes["size"], " bytes", "<= 32768",
           sizes["size"] <= TARGETS["whole size"])
    report("exe size without resources", sizes["size without resources"],
           " bytes", f"<= {TARGETS['size without resources']}",
           sizes["size without resources"] <= TARGETS["size without resources"])
    report("resource section", sizes["resource section"], " bytes")
    report("resource data", sizes["resource data"], " bytes")
    report("icon images", sizes["icon images"], " bytes")
    report("empty program size", os.path.getsize(empty), " bytes")
    report(f"median run, {RUNS} runs", f"{product_time * 1000:.1f}", " ms")
    report(f"median empty program, {RUNS} runs", f"{empty_time * 1000:.1f}",
           " ms")
    report("ratio", f"{ratio:.3f}", "", "<= 1.05",
           ratio <= TARGETS["time ratio"])
    for path, count in writes.items():
        report(f"write calls, {path}", count, "", "exactly 1", count == 1)
    sys.stdout.flush()

    try:
        signing = signing_times(product)
    except ReleaseToolFailed as failure:
        sys.stderr.write(failure.output)
        print(f"bench: {failure}", file=sys.stderr)
        return 1
    for way, label in (("file", "key file"), ("token", "key in a token")):
        report(f"signing, {label}", f"{signing[way, 'check'] + signing[way, 'sign']:.2f}",
               " s", note=f"check {signing[way, 'check']:.2f} s before the build, "
               f"signatures {signing[way, 'sign']:.2f} s after it; no target")
    sys.stdout.flush()

    try:
        with tempfile.TemporaryDirectory(prefix="ombrix-bench.") as work:
            cached, first_time, verify_time, rebuild_time = verify_times(
                os.path.abspath(arguments.build), work)
    except ReleaseToolFailed as failure:
        sys.stderr.write(failure.output)
        print(f"bench: {failure}", file=sys.stderr)
        return 1
    report("first verify", f"{first_time:.1f}", " s",
           note="template Wine prefix kept already" if cached else
           "made its template Wine prefix first")
    report(f"median verify, {VERIFY_RUNS} runs", f"{verify_time:.1f}", " s",
           note="no target; after the first")
    report("verify --rebuild, 1 run", f"{rebuild_time:.1f}", " s",
           note="no target")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
