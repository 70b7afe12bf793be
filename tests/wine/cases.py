"""What the Linux-side Wine tests share: the expected values, and how their
cases are chosen and reported."""

import concurrent.futures
import json
import os
import sys

_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(_TESTS, "expected.json"), encoding="utf-8") as _file:
    EXPECTED = json.load(_file)


class Failure(Exception):
    pass


def expect(what, actual, expected):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def run(cases, names, workers=1):
    """Runs the cases named, or every case when none is, up to workers of
    them at a time; prints "PASS case" or "FAIL case: reason" for each, in
    the cases' order. Returns the exit status: 0 when all passed, 1 when one
    failed, 2 when a name is not a case."""
    unknown = [name for name in names if name not in cases]
    if unknown:
        print(f"no case named {' '.join(unknown)}; the cases are:",
              " ".join(cases), file=sys.stderr)
        return 2
    chosen = [name for name in cases if not names or name in names]

    def verdict(name):
        try:
            cases[name]()
        except Failure as failure:
            return f"FAIL {name}: {failure}"
        return f"PASS {name}"

    with concurrent.futures.ThreadPoolExecutor(max(1, workers)) as pool:
        verdicts = [pool.submit(verdict, name) for name in chosen]
        failed = 0
        for future in verdicts:
            line = future.result()
            print(line, flush=True)
            failed += line.startswith("FAIL ")
    return 1 if failed else 0
