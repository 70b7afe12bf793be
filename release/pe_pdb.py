"""What ties a Windows executable to its PDB: the executable's time stamp,
image size and CodeView record, read with pefile (and what the exe needs
of Windows: the DLLs it imports and the version it asks for), and the PDB's GUID and
age from its information stream, read here with every offset checked: a
PDB may come from an archive that is not to be trusted, and a small reader
bounded by the file is the safer parser there. Each raises ValueError for
a file it cannot read.
"""

import struct
from dataclasses import dataclass

import pefile

PDB_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
CODEVIEW = pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_CODEVIEW"]


def _unpack(layout, data, offset):
    if offset < 0 or offset + struct.calcsize(layout) > len(data):
        raise ValueError("a field lies past the end of the file")
    return struct.unpack_from(layout, data, offset)


def _image(exe):
    try:
        pe = pefile.PE(data=exe, fast_load=True)
    except pefile.PEFormatError as error:
        raise ValueError(f"not a PE image: {error.value}") from None
    if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        raise ValueError("not a 64-bit (PE32+) image")
    return pe


def image_key(exe):
    """(TimeDateStamp, SizeOfImage) of a PE32+: its symbol store key."""
    pe = _image(exe)
    return pe.FILE_HEADER.TimeDateStamp, pe.OPTIONAL_HEADER.SizeOfImage


@dataclass(frozen=True)
class Platform:
    machine: str            # "AMD64"
    subsystem: str          # "WINDOWS_CUI"
    os_version: str         # the oldest Windows it is marked for, "6.0"
    imports: tuple          # (DLL name, (function names...)), in the image's order


def platform(exe):
    """What the image asks of the system it runs on: its import table and
    the Windows version and subsystem its header names."""
    pe = _image(exe)
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    imports = []
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", ()):
        names = tuple(i.name.decode("ascii") if i.name else f"#{i.ordinal}"
                      for i in entry.imports)
        imports.append((entry.dll.decode("ascii"), names))
    header = pe.OPTIONAL_HEADER
    return Platform(
        machine=pefile.MACHINE_TYPE[pe.FILE_HEADER.Machine].removeprefix(
            "IMAGE_FILE_MACHINE_"),
        subsystem=pefile.SUBSYSTEM_TYPE[header.Subsystem].removeprefix("IMAGE_SUBSYSTEM_"),
        os_version=f"{header.MajorOperatingSystemVersion}.{header.MinorOperatingSystemVersion}",
        imports=tuple(imports))


def codeview_identity(exe):
    """(GUID bytes, age) of the executable's CodeView (RSDS) record."""
    pe = _image(exe)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]])
    if not getattr(pe, "DIRECTORY_ENTRY_DEBUG", None):
        raise ValueError("the exe has no debug directory")
    for entry in pe.DIRECTORY_ENTRY_DEBUG:
        record = entry.entry
        if entry.struct.Type == CODEVIEW and record is not None and \
                getattr(record, "CvSignature", None) == b"RSDS":
            guid = struct.pack("<IHHBB6s", record.Signature_Data1,
                               record.Signature_Data2, record.Signature_Data3,
                               record.Signature_Data4, record.Signature_Data5,
                               record.Signature_Data6)
            return guid, record.Age
    raise ValueError("the exe has no CodeView (RSDS) record")


def pdb_identity(pdb):
    """(GUID bytes, age) from the PDB's information stream (stream 1)."""
    if not pdb.startswith(PDB_MAGIC):
        raise ValueError("not an MSF 7.00 file")
    block_size, _, blocks, directory_size, _, map_block = _unpack(
        "<6I", pdb, 32)
    if block_size not in (512, 1024, 2048, 4096) or \
            blocks * block_size > len(pdb):
        raise ValueError("its block layout does not fit the file")

    def block(index):
        if index >= blocks:
            raise ValueError("a block number past the file's end")
        return pdb[index * block_size:(index + 1) * block_size]

    def blocks_for(size):
        return (size + block_size - 1) // block_size

    map_entries = _unpack(f"<{blocks_for(directory_size)}I",
                          block(map_block), 0)
    directory = b"".join(block(i) for i in map_entries)[:directory_size]
    (streams,) = _unpack("<I", directory, 0)
    sizes = _unpack(f"<{streams}I", directory, 4)
    offset = 4 + 4 * streams
    stream_blocks = []
    for size in sizes:
        count = 0 if size == 0xFFFFFFFF else blocks_for(size)
        stream_blocks.append(_unpack(f"<{count}I", directory, offset))
        offset += 4 * count
    if streams < 2 or sizes[1] < 28:
        raise ValueError("it has no information stream")
    info = b"".join(block(i) for i in stream_blocks[1])[:sizes[1]]
    (age,) = _unpack("<I", info, 8)
    return info[12:28], age


def guid_text(guid):
    """A GUID's bytes as the symbol store names it: the first three fields
    as little-endian numbers, the last eight bytes as they are."""
    first, second, third = struct.unpack_from("<IHH", guid)
    return f"{first:08X}{second:04X}{third:04X}{guid[8:].hex().upper()}"


def is_signed(exe_bytes):
    """Whether the exe has a certificate (security) directory; pefile's
    PEFormatError when it is not a PE image."""
    pe = pefile.PE(data=exe_bytes, fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return entry.VirtualAddress != 0 or entry.Size != 0
