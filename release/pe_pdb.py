"""What ties a Windows executable to its PDB, read from the bytes alone:
the executable's time stamp, image size and CodeView record, and the PDB's
GUID and age from its information stream. Every offset is checked, since
the files may come from an archive that is not to be trusted.
"""

import struct

PDB_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"


def _unpack(layout, data, offset):
    if offset < 0 or offset + struct.calcsize(layout) > len(data):
        raise ValueError("a field lies past the end of the file")
    return struct.unpack_from(layout, data, offset)


def image_headers(exe):
    """(TimeDateStamp, SizeOfImage, sections, data directories) of a PE32+."""
    if exe[:2] != b"MZ":
        raise ValueError("not an executable (no MZ header)")
    (pe,) = _unpack("<I", exe, 0x3C)
    if exe[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    _, section_count, timestamp, _, _, optional_size, _ = _unpack(
        "<HHIIIHH", exe, pe + 4)
    optional = pe + 24
    (magic,) = _unpack("<H", exe, optional)
    if magic != 0x20B:
        raise ValueError("not a 64-bit (PE32+) image")
    (size_of_image,) = _unpack("<I", exe, optional + 56)
    (directory_count,) = _unpack("<I", exe, optional + 108)
    directories = [_unpack("<II", exe, optional + 112 + 8 * i)
                   for i in range(min(directory_count, 16))]
    sections = []
    for i in range(section_count):
        _, virtual_size, address, raw_size, raw_offset = _unpack(
            "<8sIIII", exe, optional + optional_size + 40 * i)
        sections.append((address, max(virtual_size, raw_size), raw_offset))
    return timestamp, size_of_image, sections, directories


def codeview_identity(exe):
    """(GUID bytes, age) of the executable's CodeView (RSDS) record."""
    _, _, sections, directories = image_headers(exe)
    if len(directories) <= 6 or directories[6][1] == 0:
        raise ValueError("the exe has no debug directory")
    address, size = directories[6]
    offset = next((raw + address - start for start, length, raw in sections
                   if start <= address < start + length), None)
    if offset is None:
        raise ValueError("the debug directory lies outside every section")
    for entry in range(size // 28):
        _, _, _, _, kind, data_size, _, data_offset = _unpack(
            "<IIHHIIII", exe, offset + 28 * entry)
        record = exe[data_offset:data_offset + data_size]
        if kind == 2 and record[:4] == b"RSDS" and len(record) >= 24:
            return record[4:20], struct.unpack_from("<I", record, 20)[0]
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
