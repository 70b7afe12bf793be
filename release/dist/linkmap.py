"""lld's MSVC-style link map, and the linker's library search.

The map's last column names, for every symbol of the image, the archive and
member (`libmingw32:lib64_libmingw32_a-gccmain.o`) or the object file it
came from, without folders; find() looks them up along the library search
path, in its order, as the linker did.
"""

import os
import re
from dataclasses import dataclass

from .errors import LinkedPartsError


# The image's name is on the map's first line; each line of its two symbol
# tables starts with the symbol's section:offset and ends with its address
# and where it came from, `lib:object` or `object`.
_SYMBOL_LINE = re.compile(r"^ [0-9a-f]{4}:[0-9a-f]{8}\s")
_ADDRESS = re.compile(r"[0-9a-f]{16}")
_LINKER_DEFINED = "<linker-defined>"


@dataclass(frozen=True)
class MapRecord:
    image: str
    entries: tuple        # (library or None, object), in order of first use
    symbols: dict         # entry: the symbols the map says it gave


def read_map(text):
    """What the map says: the image's name, the (library, object) pairs
    its symbols came from, and those symbols."""
    lines = text.splitlines()
    if not lines or not lines[0].strip():
        raise LinkedPartsError("not an lld link map: no image name on its first line")
    image = lines[0].strip()
    in_symbols = False
    seen = {}
    for line in lines[1:]:
        if "Lib:Object" in line or line.strip() == "Static symbols":
            in_symbols = True
            continue
        if not in_symbols:
            continue
        if not _SYMBOL_LINE.match(line):
            continue
        fields = line.split()
        if len(fields) < 4 or not _ADDRESS.fullmatch(fields[-2]):
            raise LinkedPartsError(f"link map: a symbol line not understood: {line.strip()}")
        origin = fields[-1]
        if origin == _LINKER_DEFINED:
            continue
        library, sep, obj = origin.rpartition(":")
        seen.setdefault((library if sep else None, obj), []).append(" ".join(fields[1:-2]))
    if not in_symbols:
        raise LinkedPartsError("not an lld link map: it has no symbol table")
    return MapRecord(image=image, entries=tuple(seen),
                     symbols={entry: tuple(names) for entry, names in seen.items()})


# --- The library search -----------------------------------------------------

def find(name, directories):
    for directory in directories:
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate):
            return candidate
    return None


def find_in_tree(name, root):
    for folder, subfolders, files in os.walk(root):
        subfolders.sort()
        if name in files:
            return os.path.join(folder, name)
    return None


def is_lto_output(obj, image):
    # lld names what LTO compiled after the output: IMAGE.exe.lto.obj, or
    # IMAGE.exe.lto.N.obj with several partitions.
    return re.fullmatch(re.escape(image) + r"\.exe\.lto(\.\d+)?\.obj", obj) is not None


def split_dirs(value):
    """A search path as the build writes it, DIR[:DIR...]."""
    return [d for d in value.split(":") if d]
