"""Prints the symbol store's keys for an executable and its PDB, worked out
here on their own: the exe's from pefile's reading of its headers and its
CodeView record, the PDB's from llvm-pdbutil's reading of its info stream.

Usage: symbol_keys.py LLVM-PDBUTIL EXE PDB
Prints three lines: the exe's key, the PDB key the exe's CodeView record
names, and the PDB key of the PDB itself.
"""

import re
import subprocess
import sys

import pefile


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    pdbutil, exe, pdb = argv[1:]
    pe = pefile.PE(exe)
    print(f"{pe.FILE_HEADER.TimeDateStamp:08X}"
          f"{pe.OPTIONAL_HEADER.SizeOfImage:x}")
    codeview = next(d.entry for d in pe.DIRECTORY_ENTRY_DEBUG
                    if d.struct.Type == 2)
    print(f"{codeview.Signature_Data1:08X}{codeview.Signature_Data2:04X}"
          f"{codeview.Signature_Data3:04X}{codeview.Signature_Data4:02X}"
          f"{codeview.Signature_Data5:02X}"
          f"{codeview.Signature_Data6.hex().upper()}{codeview.Age:X}")
    summary = subprocess.run([pdbutil, "dump", "-summary", pdb], check=True,
                             capture_output=True, text=True).stdout
    guid = re.search(r"GUID: \{([0-9A-F-]+)\}", summary)[1].replace("-", "")
    age = int(re.search(r"Age: (\d+)", summary)[1])
    print(f"{guid}{age:X}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
