"""The release archive as verify reads it: once, into memory, and only in
the one form that the release's packer writes.

read_once(path, limit)            the archive's bytes and SHA-256, read once
listed_names(data)                the names of its entries, in its order
canonical_entries(data, names)    its entries, if it is in the one form that
                                  pack_zip writes them in
check_symbols(zip, exe, pdb)      the symbols zip is that form of the store
                                  that symbol_store makes of them
escaped(text)                     text from a tool or an archive, safe to print

Every check works on the bytes that read_once() returned, never on the file
again: what was hashed is what is checked and run. Another reader (unzip,
bsdtar, 7-Zip, Explorer) may read a zip differently from Python's zipfile
wherever the format leaves room: prepended data, zip64 records, comments,
extra fields, data descriptors, bytes outside every entry. An archive whose
every byte around its deflate streams is what pack_zip.zip_around() writes
around them leaves no such room, so that one comparison refuses all of
them. The streams themselves may come from any deflater at any level: each
must inflate to exactly the size and CRC-32 its headers declare and end
exactly where they say it ends, and is inflated a chunk at a time, never
to more than it declares nor to more than LARGEST_ENTRY.
"""

import collections
import hashlib
import io
import os
import stat
import struct
import zipfile
import zlib

from . import pack_zip, symbol_store
from .text import escaped, hex_bytes, quoted
from .layout import EXE, PDB

LARGEST_ARCHIVE = 256 * 1024 * 1024
LARGEST_ENTRY = 64 * 1024 * 1024
MOST_ENTRIES = 64
END_RECORD_SIZE = 22
CHUNK = 1024 * 1024

# The fields of the records the packer writes, by offset within the record
# (PKWARE's APPNOTE), to say where two archives first differ.
LOCAL_HEADER = [(0, "signature"), (4, "version needed"), (6, "flags"),
                (8, "compression method"), (10, "time"), (12, "date"),
                (14, "CRC-32"), (18, "compressed size"),
                (22, "uncompressed size"), (26, "name length"),
                (28, "extra field length"), (30, "name")]
CENTRAL_HEADER = [(0, "signature"), (4, "version made by"),
                  (6, "version needed"), (8, "flags"),
                  (10, "compression method"), (12, "time"), (14, "date"),
                  (16, "CRC-32"), (20, "compressed size"),
                  (24, "uncompressed size"), (28, "name length"),
                  (30, "extra field length"), (32, "comment length"),
                  (34, "disk number"), (36, "internal attributes"),
                  (38, "external attributes"), (42, "local header offset"),
                  (46, "name")]
END_RECORD = [(0, "signature"), (4, "disk number"),
              (6, "central directory's disk"), (8, "entries on this disk"),
              (10, "entries"), (12, "central directory size"),
              (16, "central directory offset"), (20, "comment length"),
              (22, "comment")]


class Refused(Exception):
    """The archive is not one that verify accepts; the message says why."""


class TooLarge(Refused):
    pass


class NotCanonical(Refused):
    pass


# --- Reading once ---------------------------------------------------------

def read_once(path, limit=LARGEST_ARCHIVE):
    """(bytes, SHA-256 in hexadecimal) of the file at path, read once.

    The size is that of the opened file (fstat), checked before anything is
    read; the hash is taken while reading. A file that grows past the limit
    while it is read is refused as well."""
    # Opened without waiting: a FIFO would block open() until a writer
    # came, before fstat could refuse it. Reads of a regular file never
    # wait, so the flag changes nothing for the file that is read.
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(descriptor, "rb") as file:
        status = os.fstat(file.fileno())
        if not stat.S_ISREG(status.st_mode):
            raise Refused(f"{escaped(path)} is not a regular file")
        if status.st_size > limit:
            raise TooLarge(f"{escaped(path)} is {status.st_size} bytes, more "
                           f"than the {limit} that a release may be")
        digest = hashlib.sha256()
        chunks = []
        size = 0
        while chunk := file.read(CHUNK):
            size += len(chunk)
            if size > limit:
                raise TooLarge(f"{escaped(path)} grew past {limit} bytes "
                               "while it was read")
            digest.update(chunk)
            chunks.append(chunk)
    return b"".join(chunks), digest.hexdigest()


# --- The one canonical form -----------------------------------------------

def entry_problem(info, largest=LARGEST_ENTRY):
    """Why an entry may not be unpacked, or None. These are refused before
    the comparison for the sake of a clear message; the comparison or the
    inflation would refuse each of them too."""
    name = info.orig_filename  # zipfile cuts filename at a NUL
    parts = name.split("/")
    mode = info.external_attr >> 16
    if "\0" in name:
        return "a name holding a NUL"
    if name.startswith("/") or "\\" in name or \
            (len(name) > 1 and name[1] == ":"):
        return "an absolute path or a Windows path"
    if ".." in parts or "" in parts or "." in parts:
        return "a path that leaves or repeats its folder"
    if info.flag_bits & 0x1:
        return "encrypted"
    if info.create_system == 3 and mode and not stat.S_ISREG(mode):
        return ("a symbolic link" if stat.S_ISLNK(mode) else
                "a folder" if stat.S_ISDIR(mode) else "not a regular file")
    if info.is_dir() or info.external_attr & 0x10:
        return "a folder"
    if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        return f"compressed with method {info.compress_type}"
    if info.file_size > largest:
        return f"{info.file_size} bytes, more than a release holds"
    return None


def _few_entries(archive_bytes):
    """Refuses an archive whose end record counts more entries than any
    release holds, before zipfile reads its central directory: a million
    tiny entries would cost gigabytes there. The packer writes no comment,
    so its end record is the archive's last 22 bytes (APPNOTE 4.3.16);
    another layout is left for the comparison to refuse."""
    end = archive_bytes[-END_RECORD_SIZE:]
    if len(end) == END_RECORD_SIZE and end[:4] == b"PK\x05\x06":
        entries = struct.unpack_from("<H", end, 10)[0]
        if entries > MOST_ENTRIES:
            raise NotCanonical(f"its end record counts {entries} entries, "
                               f"more than the {MOST_ENTRIES} a release may "
                               "hold")


def _listed(archive_bytes):
    """The archive's entries (zipfile's ZipInfo, in the central directory's
    order), after the explicit refusals."""
    _few_entries(archive_bytes)
    try:
        with zipfile.ZipFile(io.BytesIO(archive_bytes)) as archive:
            infos = archive.infolist()
    except (zipfile.BadZipFile, OSError, ValueError, EOFError) as error:
        raise NotCanonical(
            f"not a readable zip archive ({escaped(error)})") from error
    names = [info.orig_filename for info in infos]
    problems = [f"{quoted(info.orig_filename)} is {problem}" for info in infos
                if (problem := entry_problem(info))]
    problems += [f"{quoted(name)} appears more than once"
                 for name, count in sorted(collections.Counter(names).items())
                 if count > 1]
    if problems:
        raise NotCanonical("refused: " + "; ".join(problems))
    return infos


def listed_names(archive_bytes):
    """The names of the archive's entries, in its central directory's
    order; raises NotCanonical for an archive that zipfile cannot read or
    that holds an entry refused whatever the release (a link, a folder, an
    encrypted entry, a path that leaves its folder, a name twice...)."""
    return [info.orig_filename for info in _listed(archive_bytes)]


def canonical_entries(archive_bytes, expected_names):
    """The entries' bytes by name, when the archive holds exactly
    expected_names, in that order, and is in the packer's one form: every
    byte but the deflate streams' is what pack_zip.zip_around() writes
    around them, and each stream inflates strictly (inflated()). Raises
    NotCanonical otherwise."""
    infos = _listed(archive_bytes)
    names = [info.orig_filename for info in infos]
    if names != list(expected_names):
        raise NotCanonical(
            f"expected the entries {' '.join(expected_names)}, found "
            f"{' '.join(quoted(n) for n in names) or 'none'}")
    stored = [quoted(info.orig_filename) for info in infos
              if info.compress_type != zipfile.ZIP_DEFLATED]
    if stored:
        raise NotCanonical(f"{' '.join(stored)} not deflated, where the "
                           "release's packer deflates every entry")
    # Each stream where the central directory says it lies, with the sizes
    # and CRC it declares. When the archive is what the packer writes
    # around them, those are its local headers' too, and nothing lies
    # outside them.
    whole = memoryview(archive_bytes)
    streams = []
    for info in infos:
        start = info.header_offset + 30 + len(info.orig_filename.encode())
        streams.append((info.orig_filename,
                        whole[start:start + info.compress_size], info.CRC,
                        info.file_size))
    canonical = pack_zip.zip_around(streams)
    if canonical != archive_bytes:
        raise NotCanonical("not as the release's packer writes these entries: "
                           + first_difference(archive_bytes, canonical))
    return {name: inflated(name, stream, crc, size)
            for name, stream, crc, size in streams}


def inflated(name, stream, crc, size):
    """The bytes that the raw deflate stream of the entry name inflates to,
    when they are exactly size bytes with this CRC-32 and the stream ends
    at its last byte. Raises NotCanonical saying which does not hold. Holds
    at most min(size, LARGEST_ENTRY) + 1 inflated bytes, whatever the
    stream would inflate to, and one chunk of the stream besides."""
    cap = min(size, LARGEST_ENTRY)
    inflater = zlib.decompressobj(-zlib.MAX_WBITS)
    pieces, total, check, fed, pending = [], 0, 0, 0, b""
    try:
        while not inflater.eof and total <= cap:
            if not pending:
                pending = stream[fed:fed + CHUNK]
                fed += len(pending)
            # One byte more than the cap allows shows a stream that
            # inflates to more.
            piece = inflater.decompress(pending, min(CHUNK, cap + 1 - total))
            pending = inflater.unconsumed_tail
            if not piece and not pending and fed == len(stream):
                break  # the stream needs more than it holds
            total += len(piece)
            check = zlib.crc32(piece, check)
            pieces.append(piece)
    except zlib.error as error:
        raise NotCanonical(f"{quoted(name)} is not a deflate stream "
                           f"({escaped(error)})") from error
    after = len(inflater.unused_data) + len(stream) - fed
    if total > cap:
        problem = f"inflates to more than {cap} bytes (it declares {size})"
    elif not inflater.eof:
        problem = "is cut short: its deflate stream ends before its last block"
    elif after:
        problem = (f"has data after the end of its deflate stream: {after} "
                   f"of its {len(stream)} bytes")
    elif total != size:
        problem = f"inflates to {total} bytes, where it declares {size}"
    elif check != crc:
        problem = (f"inflates to bytes whose CRC-32 is {check:08x}, where it "
                   f"declares {crc:08x}")
    else:
        return b"".join(pieces)
    raise NotCanonical(f"{quoted(name)} {problem}")


def layout(packed):
    """(start, end, what, fields) of each record and entry's data in an
    archive that pack_zip.zip_around() wrote: no extra fields, comments,
    descriptors or zip64 records, so that the sizes follow from the names."""
    with zipfile.ZipFile(io.BytesIO(packed)) as archive:
        infos = archive.infolist()
    regions = []
    central = len(packed) - 22
    for info in infos:
        name = quoted(info.filename)
        size = len(info.filename.encode("utf-8"))
        start = info.header_offset
        data = start + 30 + size
        regions.append((start, data, f"the local header of {name}",
                        LOCAL_HEADER))
        regions.append((data, data + info.compress_size,
                        f"the data of {name}", None))
    offset = regions[-1][1] if regions else 0
    for info in infos:
        end = offset + 46 + len(info.filename.encode("utf-8"))
        regions.append((offset, end, "the central directory's entry for "
                        f"{quoted(info.filename)}", CENTRAL_HEADER))
        offset = end
    if offset != central:
        raise RuntimeError("the packer wrote a layout this reader does not know")
    regions.append((central, len(packed), "the end of central directory "
                    "record", END_RECORD))
    return regions


def first_difference(actual, canonical):
    """Where actual first differs from the canonical bytes, and what lies
    there in each."""
    offset = next((i for i, (a, b) in enumerate(zip(actual, canonical))
                   if a != b), min(len(actual), len(canonical)))
    shown = f"{hex_bytes(actual[offset:offset + 16]) or 'nothing'}"
    if offset >= len(canonical):
        return (f"at offset {offset}, after the end of the archive, "
                f"{len(actual) - offset} more bytes: {shown}")
    where = next(f"{what}" + (
        f", field {_field(fields, offset - start)}" if fields else
        f", byte {offset - start}")
        for start, end, what, fields in layout(canonical)
        if start <= offset < end)
    return (f"at offset {offset}, in {where}: {shown} where the packer "
            f"writes {hex_bytes(canonical[offset:offset + 16])}"
            + ("" if offset < len(actual) else " (the archive ends there)"))


def _field(fields, at):
    start, name = max(f for f in fields if f[0] <= at)
    return name if at == start else f"{name} (its byte {at - start})"


# --- The symbols zip ------------------------------------------------------

def check_symbols(symbols_bytes, exe_bytes, pdb_bytes, exe_name=EXE,
                  pdb_name=PDB):
    """A line saying what was proved, when the symbols zip is the store that
    symbol_store.store_entries() makes of the release's exe and PDB, in the
    packer's one form; raises NotCanonical with the reason otherwise."""
    entries = symbol_store.store_entries(exe_name, exe_bytes, pdb_name,
                                         pdb_bytes)
    wanted = [name for name, _ in entries]
    names = listed_names(symbols_bytes)
    missing = [n for n in wanted if n not in names]
    extra = [n for n in names if n not in wanted]
    pdb_key = wanted[1].split("/")[1]
    other_pdbs = [n for n in extra if n.startswith(pdb_name + "/")]
    if wanted[1] in missing and other_pdbs:
        raise NotCanonical(
            "holds another PDB than the release's: "
            f"{quoted(other_pdbs[0])}, where the release's PDB is keyed "
            f"{pdb_key}")
    if missing or extra:
        raise NotCanonical("not the store of the release's exe and PDB: "
                           + "; ".join(
                               ([f"lacks {' '.join(map(quoted, missing))}"]
                                if missing else []) +
                               ([f"holds {' '.join(map(quoted, extra))}, "
                                 "which the store does not"]
                                if extra else [])))
    contents = canonical_entries(symbols_bytes, wanted)
    for name, data in entries:
        if contents[name] != data:
            what = ("another PDB than the release's" if name == wanted[1] else
                    "another exe than the release's" if name == wanted[2] else
                    "a pingme.txt that is not empty")
            raise NotCanonical(f"holds {what} (in {quoted(name)})")
    return ("the store of the release's exe and PDB, in the form dist packs "
            "it: " + ", ".join(wanted))
