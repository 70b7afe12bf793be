"""What the Linux-side Wine tests share: the expected values, and how their
cases are chosen and reported."""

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


def run(cases, names):
    """Runs the cases named, or every case when none is; prints "PASS case"
    or "FAIL case: reason" for each. Returns the exit status: 0 when all
    passed, 1 when one failed, 2 when a name is not a case."""
    unknown = [name for name in names if name not in cases]
    if unknown:
        print(f"no case named {' '.join(unknown)}; the cases are:",
              " ".join(cases), file=sys.stderr)
        return 2
    failed = 0
    for name, case in cases.items():
        if names and name not in names:
            continue
        try:
            case()
        except Failure as failure:
            print(f"FAIL {name}: {failure}", flush=True)
            failed += 1
        else:
            print(f"PASS {name}", flush=True)
    return 1 if failed else 0
