#!/usr/bin/python3
"""Checks the source checksums in the built ombrix_vpn_service.pdb.

Usage: /usr/bin/python3 tests/image/check_pdb_sources.py LLVM-PDBUTIL PDB SOURCE-DIR

Lists the PDB's source files with `llvm-pdbutil dump -files` and checks
that every file of the checkout's src/ that it names carries a SHA-256
checksum, and the SHA-256 of that file as it is in SOURCE-DIR; every C and
C++ file of src/ must be named. Other files (system headers) may carry
anything. Prints each failure; exits 0 only when all checks pass.
"""

import hashlib
import os
import re
import subprocess
import sys

# "- (SHA-256: 5A37…) C:\src\src\main.cpp", "- (None: ) /usr/…/string_view"
FILE_LINE = re.compile(r"^- \((?P<kind>[^:()]*): (?P<checksum>[0-9A-Fa-f]*)\) (?P<path>.+)$")
COMPILED = (".c", ".cpp")


def pdb_files(pdbutil, pdb):
    """[(kind, checksum, path with forward slashes)] as the PDB lists them."""
    output = subprocess.run([pdbutil, "dump", "-files", pdb], check=True,
                            capture_output=True, text=True).stdout
    files = []
    for line in output.splitlines():
        match = FILE_LINE.match(line.strip())
        if match:
            files.append((match["kind"], match["checksum"].lower(),
                          match["path"].replace("\\", "/")))
    return files


def checkout_sources(source_dir):
    """{"src/…" name: SHA-256 of its bytes} for every file of the checkout's src/."""
    sources = {}
    top = os.path.join(source_dir, "src")
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, source_dir).replace(os.sep, "/")
            with open(path, "rb") as file:
                sources[relative] = hashlib.sha256(file.read()).hexdigest()
    return sources


def project_name(path, sources):
    """The checkout's name for a PDB path (which has the checkout's place
    in front), or None for a file from outside src/."""
    for name in sources:
        if path.endswith("/" + name):
            return name
    return None


def main(argv):
    if len(argv) != 4:
        print(f"usage: {argv[0]} LLVM-PDBUTIL PDB SOURCE-DIR", file=sys.stderr)
        return 2
    pdbutil, pdb, source_dir = argv[1:]
    sources = checkout_sources(source_dir)
    try:
        files = pdb_files(pdbutil, pdb)
    except (OSError, subprocess.CalledProcessError) as error:
        detail = getattr(error, "stderr", None) or error
        print(f"FAIL reading {pdb} with {pdbutil}: {str(detail).strip()}")
        return 1

    failures = []
    passed = 0
    named = set()
    for kind, checksum, path in files:
        name = project_name(path, sources)
        if name is None:
            continue
        named.add(name)
        if kind != "SHA-256":
            failures.append(f"checksum of {name}: expected SHA-256, actual {kind!a} ({path})")
        elif checksum != sources[name]:
            failures.append(f"SHA-256 of {name}: expected {sources[name]}, actual {checksum} ({path})")
        else:
            passed += 1

    compiled = sorted(n for n in sources if n.endswith(COMPILED))
    missing = [n for n in compiled if n not in named]
    if missing:
        failures.append(f"sources the PDB does not name: {missing} (it names {len(files)} files)")
    else:
        passed += 1

    for line in failures:
        print(f"FAIL {line}")
    print(f"pdb sources: {passed} passed, {len(failures)} failed")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
