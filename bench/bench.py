"""Figures for the Windows build: sizes, start-to-exit time under Wine
against an empty program, and the write calls one run makes.

Usage: /usr/bin/python3 bench/bench.py BUILD-DIR
Exits 1 when a figure misses its target.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests", "wine"))
import relay_trace  # noqa: E402

RUNS = 41  # of each program, interleaved so that drift hits both alike
# A fresh wineserver starts Wine's own services, which take seconds to
# settle and slow every process started meanwhile.
WARM_UP_SECONDS = 8
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"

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


def wine_env(build):
    return dict(os.environ, WINEPREFIX=os.path.join(build, "wine-prefix"),
                WINEDEBUG="-all")


def time_one(exe, env):
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        subprocess.run([WINE, exe], stdin=subprocess.DEVNULL, stdout=null,
                       stderr=null, env=env, check=False)
        return time.perf_counter() - start


def median_times(product, empty, env):
    warm_up_ends = time.monotonic() + WARM_UP_SECONDS
    while time.monotonic() < warm_up_ends:
        time_one(product, env)
        time_one(empty, env)
    product_times, empty_times = [], []
    for _ in range(RUNS):
        product_times.append(time_one(product, env))
        empty_times.append(time_one(empty, env))
    return statistics.median(product_times), statistics.median(empty_times)


WRITE_CALLS = {"ntdll.NtWriteFile", "KERNEL32.WriteConsoleW",
               "KERNEL32.WriteFile", "KERNEL32.WriteConsoleA"}


def write_calls(trace, exe, code):
    """Counts the program's own calls to the write functions."""
    calls = relay_trace.program_calls(trace, os.path.basename(exe), code)
    return sum(1 for call in calls if call in WRITE_CALLS)


def traced(env):
    return dict(env, WINEDEBUG=relay_trace.TRACE_CHANNELS)


def byte_path_writes(exe, env, code):
    with tempfile.TemporaryFile() as log:
        subprocess.run([WINE, exe], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=log, env=traced(env),
                       check=False)
        log.seek(0)
        return write_calls(log.read(), exe, code)


def console_path_writes(exe, env, code):
    # Under a pseudo-terminal Wine gives the program a real console.
    with tempfile.NamedTemporaryFile() as log:
        subprocess.run(
            ["script", "-qec", f"{WINE} {exe} 2>{log.name}", "/dev/null"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            env=traced(env), check=False)
        return write_calls(log.read(), exe, code)


def pdbutil(build):
    """The llvm-pdbutil the build found."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith("OMBRIX_PDBUTIL:"):
                return line.split("=", 1)[1].strip()
    raise RuntimeError(f"no OMBRIX_PDBUTIL in {build}/CMakeCache.txt")


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = os.path.abspath(argv[1])
    product = os.path.join(build, "ombrix_vpn_service.exe")
    empty = os.path.join(build, "bench", "empty_program.exe")
    env = wine_env(build)

    sizes = image_sizes(product)
    # One wineserver for all the runs, kept alive in between.
    subprocess.run([WINESERVER, "-p"], env=env, check=True)
    product_time, empty_time = median_times(product, empty, env)
    ratio = product_time / empty_time
    code = relay_trace.OwnCode(pdbutil(build),
                               os.path.splitext(product)[0] + ".pdb")
    writes = {"byte path": byte_path_writes(product, env, code),
              "console path": console_path_writes(product, env, code)}
    subprocess.run([WINESERVER, "-k"], env=env, check=False)
    subprocess.run([WINESERVER, "-w"], env=env, check=False)

    missed = []

    def report(label, value, unit="", target=None, within=True):
        verdict = ""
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
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
