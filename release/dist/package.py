"""dist's steps that follow the release's layout (release.layout):

    python3 -m release.dist.package name VERSION [--uncommitted]
        the archive's name, and the symbols zip's on a second line
    python3 -m release.dist.package names
        the release's files as KEY=NAME lines: exe, pdb, sbom, spdx, notices,
        record, sums, sums_signature
    python3 -m release.dist.package listed
        the files SHA256SUMS lists, in its order, one a line
    python3 -m release.dist.package pack ARCHIVE STAGE
        packs STAGE's entries in their order; a signed release's when STAGE
        holds SHA256SUMS.p7s
    python3 -m release.dist.package is-signed ZIP
        exit status 0 when the archive's exe carries a signature, 1 when it
        does not, 3 when the archive or its exe cannot be read
"""

import os
import sys
import zipfile

import pefile

from .. import layout, pack_zip, pe_pdb
from ..archive import LARGEST_ARCHIVE


def is_signed(zip_path):
    with zipfile.ZipFile(zip_path) as archive:
        info = archive.getinfo(layout.EXE)
        if info.file_size > LARGEST_ARCHIVE:
            raise ValueError(f"{layout.EXE} in it is too large to be ours")
        return pe_pdb.is_signed(archive.read(info))


def main(argv):
    command, arguments = (argv[1], argv[2:]) if len(argv) > 1 else (None, [])
    if command == "name" and len(arguments) in (1, 2) and \
            arguments[1:] in ([], ["--uncommitted"]):
        name = layout.archive_name(arguments[0], len(arguments) == 2)
        print(name, layout.symbols_name(name), sep="\n")
        return 0
    if command == "names" and not arguments:
        for key, name in layout.FILES.items():
            print(f"{key}={name}")
        return 0
    if command == "listed" and not arguments:
        print(*layout.LISTED, sep="\n")
        return 0
    if command == "pack" and len(arguments) == 2:
        archive, stage = arguments
        signed = os.path.exists(os.path.join(stage, layout.SUMS_SIGNATURE))
        try:
            pack_zip.pack(archive, [(name, os.path.join(stage, name))
                                    for name in layout.entries(signed)])
        except OSError as error:
            print(f"package: {error.filename}: {error.strerror}", file=sys.stderr)
            return 1
        return 0
    if command == "is-signed" and len(arguments) == 1:
        try:
            return 0 if is_signed(arguments[0]) else 1
        except (OSError, KeyError, ValueError, zipfile.BadZipFile,
                pefile.PEFormatError) as error:
            print(f"package: {arguments[0]}: {error}", file=sys.stderr)
            return 3
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
