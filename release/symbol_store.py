"""Packs an executable and its PDB as a symbol store that debuggers and
crash tools can be pointed at (srv*FOLDER), in a zip.

Usage: python3 -m release.symbol_store ARCHIVE EXE PDB

The layout is the symbol server's:
  pingme.txt                                 empty, as symbol stores have
  NAME.pdb/<GUID><AGE>/NAME.pdb              from the PDB's own info stream
  NAME.exe/<TIMESTAMP><SIZEOFIMAGE>/NAME.exe  from the executable's headers
with the GUID's fields and the age in upper-case hexadecimal, the time
stamp as eight upper-case hexadecimal digits and the image size in
lower-case hexadecimal. The files are stored as they are given, packed by
pack_zip's packer, in this order.

store_zip() gives the same bytes from the exe's and the PDB's bytes, so
that verify can build the store again and compare.
"""

import os
import sys

from . import pack_zip, pe_pdb

PINGME = "pingme.txt"


def keys_of(exe_bytes, pdb_bytes):
    """(exe key, PDB key), from the files' own headers."""
    timestamp, size_of_image = pe_pdb.image_key(exe_bytes)
    guid, age = pe_pdb.pdb_identity(pdb_bytes)
    return f"{timestamp:08X}{size_of_image:x}", f"{pe_pdb.guid_text(guid)}{age:X}"


def store_entries(exe_name, exe_bytes, pdb_name, pdb_bytes):
    """The store's (name, bytes) pairs, in the archive's order."""
    exe_key, pdb_key = keys_of(exe_bytes, pdb_bytes)
    return [(PINGME, b""),
            (f"{pdb_name}/{pdb_key}/{pdb_name}", pdb_bytes),
            (f"{exe_name}/{exe_key}/{exe_name}", exe_bytes)]


def store_zip(exe_name, exe_bytes, pdb_name, pdb_bytes):
    """The symbols zip's bytes."""
    return pack_zip.pack_bytes(store_entries(exe_name, exe_bytes,
                                             pdb_name, pdb_bytes))


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    archive, exe, pdb = argv[1:]
    try:
        with open(exe, "rb") as file:
            exe_bytes = file.read()
        with open(pdb, "rb") as file:
            pdb_bytes = file.read()
        data = store_zip(os.path.basename(exe), exe_bytes,
                         os.path.basename(pdb), pdb_bytes)
        with open(archive, "wb") as file:
            file.write(data)
    except OSError as error:
        print(f"symbol_store: {error.filename}: {error.strerror}",
              file=sys.stderr)
        return 1
    except ValueError as error:
        # pe_pdb's word for an exe or a PDB it cannot read.
        print(f"symbol_store: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
