"""What the Python test programs share: the expected values, and how their
cases are chosen and reported. CMake runs each with this folder and the
checkout on PYTHONPATH, so that `cases` and the package `release` import."""

import concurrent.futures
import json
import os
import subprocess
import sys

# What a reason quotes from a tool or an archive is printed as verify
# prints it: control characters escaped.
from release.text import escaped

_TESTS = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(_TESTS, "expected.json"), encoding="utf-8") as _file:
    EXPECTED = json.load(_file)


class Failure(Exception):
    pass


def shared_releases(work, build_dir):
    """The folder of the releases the cases share: CTest's fixture
    dist_releases names it in OMBRIX_TEST_RELEASES; run by hand, they are
    made in work first (tests/dist/releases.sh)."""
    folder = os.environ.get("OMBRIX_TEST_RELEASES")
    if folder:
        return folder
    folder = os.path.join(work, "releases")
    print(f"making the shared releases in {folder}...", file=sys.stderr)
    subprocess.run([os.path.join(_TESTS, "dist", "releases.sh"), folder], check=True,
                   stdin=subprocess.DEVNULL,
                   env=dict(os.environ, OMBRIX_BUILD_DIR=build_dir,
                            OMBRIX_TEST_VERSION=EXPECTED["version"]))
    return folder


def expect(what, actual, expected):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def run(cases, names, workers=1):
    """Runs the cases named, or every case when none is, up to workers of
    them at a time; prints "PASS case" or "FAIL case: reason" for each, in
    the cases' order, and after a PASS the notes the case returned, if any.
    A case fails by raising Failure; any other exception fails it too,
    named by its type (a fault in the code tested). Returns the exit
    status: 0 when all passed, 1 when one failed, 2 when a name is not a
    case."""
    unknown = [name for name in names if name not in cases]
    if unknown:
        print(f"no case named {' '.join(unknown)}; the cases are:",
              " ".join(cases), file=sys.stderr)
        return 2
    chosen = [name for name in cases if not names or name in names]

    def verdict(name):
        try:
            notes = cases[name]()
        except Exception as failure:  # pylint: disable=broad-except
            reason = str(failure) if isinstance(failure, Failure) else \
                f"{type(failure).__name__}: {failure}"
            return [f"FAIL {name}: {escaped(reason)}"]
        return [f"PASS {name}"] + [f"  {escaped(note)}" for note in notes or ()]

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, workers)) as pool:
        for future in [pool.submit(verdict, name) for name in chosen]:
            lines = future.result()
            print(*lines, sep="\n", flush=True)
            failed += lines[0].startswith("FAIL ")
    return 1 if failed else 0
