"""Prints the size of an executable's certificate (security) directory: 0
when it is not signed. Exits 1 when the file is not a PE image.

Usage: signature_size.py EXE
"""

import sys

import pefile


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        pe = pefile.PE(argv[1], fast_load=True)
    except (OSError, pefile.PEFormatError) as error:
        print(f"{argv[1]}: {error}", file=sys.stderr)
        return 1
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    print(entry.Size if entry.VirtualAddress else 0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
