"""Packs an executable and its PDB as a symbol store that debuggers and
crash tools can be pointed at (srv*FOLDER), in a zip.

Usage: symbol_store.py ARCHIVE EXE PDB

The layout is the symbol server's:
  NAME.pdb/<GUID><AGE>/NAME.pdb              from the PDB's own info stream
  NAME.exe/<TIMESTAMP><SIZEOFIMAGE>/NAME.exe  from the executable's headers
with the GUID's fields and the age in upper-case hexadecimal, the time
stamp as eight upper-case hexadecimal digits and the image size in
lower-case hexadecimal. The files are stored as they are given.
"""

import os
import sys

import pack_zip
import pe_pdb


def keys(exe_path, pdb_path):
    with open(exe_path, "rb") as file:
        timestamp, size_of_image, _, _ = pe_pdb.image_headers(file.read())
    with open(pdb_path, "rb") as file:
        guid, age = pe_pdb.pdb_identity(file.read())
    return f"{timestamp:08X}{size_of_image:x}", f"{pe_pdb.guid_text(guid)}{age:X}"


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    archive, exe, pdb = argv[1:]
    exe_key, pdb_key = keys(exe, pdb)
    exe_name, pdb_name = os.path.basename(exe), os.path.basename(pdb)
    pack_zip.pack(archive, [(f"{pdb_name}/{pdb_key}/{pdb_name}", pdb),
                            (f"{exe_name}/{exe_key}/{exe_name}", exe)])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
