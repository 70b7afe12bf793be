"""The release's record of itself (release.record): made from the build's
product-identity.env it says what the tests expect of the program, and
verify reads it back in its one form only.

Usage: record_cases.py BUILD_DIR [CASE...]
"""

import json
import os
import sys

from cases import EXPECTED, Failure, expect, run
from release import build_env, layout, record

BUILD = sys.argv[1]


def made():
    return record.made(build_env.identity(BUILD))


def case_says_what_the_program_is():
    read = record.read(made())
    expect("identity", read.identity,
           {key: EXPECTED[key] for key in ("display_name", "company_name",
                                           "copyright", "version",
                                           "file_version")})
    expect("notice", read.notice, EXPECTED["notice"])
    expect("statuses", (read.notice_status, read.abnormal_status),
           (EXPECTED["exit_status"]["notice_given"],
            EXPECTED["exit_status"]["abnormal_end"]))
    expect("entries of a signed release", read.entries(signed=True),
           layout.entries(signed=True))
    expect("entries of an unsigned one", read.entries(signed=False),
           layout.entries(signed=False))


def edited(change):
    """The record's document with change(document) applied, in the one form."""
    document = json.loads(made())
    change(document)
    return record.canonical(document)


def put(path, value):
    def change(document):
        *folders, last = path.split("/")
        for folder in folders:
            document = document[folder]
        if value is DELETE:
            del document[last]
        else:
            document[last] = value
    return change


DELETE = object()

# Each a record verify must refuse, and a word its reason must hold.
REFUSED = {
    "not-json": (lambda: b"{\n", "not JSON"),
    "another-format": (lambda: edited(put("format", "ombrix-release-record/2")),
                       "not a record of the form"),
    "not-canonical": (lambda: made().replace(b"\n  ", b"\n   ", 1),
                      "not in the one form"),
    "no-final-line-break": (lambda: made().rstrip(b"\n"), "not in the one form"),
    "extra-field": (lambda: edited(put("signed_by", "someone")),
                    "must hold exactly"),
    "missing-notice": (lambda: edited(put("notice", DELETE)), "must hold exactly"),
    "empty-notice": (lambda: edited(put("notice", "")), "notice must be a text"),
    "version-not-three-numbers": (lambda: edited(put("product/version", "4.2")),
                                  "MAJOR.MINOR.PATCH"),
    "file-version-over-16-bits": (
        lambda: edited(put("product/file_version", "4.2.0.65536")),
        "four numbers"),
    "status-out-of-range": (lambda: edited(put("exit_status/notice_given", 256)),
                            "0 to 255"),
    "status-as-boolean": (lambda: edited(put("exit_status/notice_given", True)),
                          "exit status"),
    "file-in-a-folder": (lambda: edited(put("files/exe", "bin/x.exe")),
                         "plain file name"),
    "file-leaving-its-folder": (lambda: edited(put("files/pdb", "..")),
                                "plain file name"),
    "two-roles-one-file": (lambda: edited(put("files/pdb", layout.EXE)),
                           "a name of their own"),
    "role-missing": (lambda: edited(put("files/spdx", DELETE)), "must hold exactly"),
}


def refused(bytes_of, word):
    def case():
        try:
            record.read(bytes_of())
        except record.RecordError as error:
            if word not in str(error):
                raise Failure(f"refused, but for another reason: {error}") from None
            return
        raise Failure("accepted")
    return case


CASES = {"says-what-the-program-is": case_says_what_the_program_is}
CASES.update({f"refuses-{name}": refused(*row) for name, row in REFUSED.items()})

if __name__ == "__main__":
    if not os.path.isdir(BUILD):
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(run(CASES, sys.argv[2:]))
