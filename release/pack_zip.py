"""Packs files into a zip whose bytes depend on the files alone.

Usage: python3 -m release.pack_zip ARCHIVE FOLDER NAME...

Writes the files FOLDER/NAME, in the order given, with fixed time stamps
(1980-01-01) and modes (0644, Unix), deflated at level 9, with no extra
fields, comments, data descriptors or zip64 records: not the clock, the
time zone or the umask changes the archive.

zip_around() writes the archive's records around given deflate streams,
and is the one owner of that layout: pack_bytes() deflates (name, bytes)
pairs and gives them to it, and verify gives it the streams that an
archive holds, to prove that everything around them is what the packer
writes, whichever deflater made the streams. The command line goes
through pack_bytes() too.
"""

import struct
import sys
import zlib

DOS_TIME, DOS_DATE = 0, (0 << 9) | (1 << 5) | 1  # 1980-01-01 00:00:00
MODE = 0o100644  # a regular file, rw-r--r--
DEFLATED = 8
VERSION = 20  # 2.0, the version that knows deflate and folders
UNIX = 3  # the system in "version made by", so that the mode is read
UTF8_NAME = 0x800  # the flag for a name that is not ASCII
# Sizes and offsets from here on are refused, well before one would need a
# zip64 record (from 2 GiB); a release is far smaller.
TOO_LARGE = 1 << 30
MOST_ENTRIES = 0xFFFF  # the most that the end record can count


def deflate(data):
    """The raw deflate stream (RFC 1951) of data, as the packer writes it."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    return packer.compress(data) + packer.flush()


def zip_around(streams):
    """The archive's bytes for (name, raw deflate stream, CRC-32 and size
    of the bytes it inflates to) tuples, in the order given: each local
    header and its stream, then the central directory and its end record
    (PKWARE's APPNOTE), in the packer's one form."""
    local, central = [], []
    offset = 0
    for name, stream, crc, size in streams:
        if "\0" in name:
            raise ValueError(f"the name {name!r} holds a NUL")
        if max(offset, len(stream), size) >= TOO_LARGE:
            raise ValueError(f"{name!r} would need zip64 records")
        encoded = name.encode("utf-8")
        flags = 0 if name.isascii() else UTF8_NAME
        common = struct.pack("<HHHHHIII", VERSION, flags, DEFLATED, DOS_TIME,
                             DOS_DATE, crc, len(stream), size)
        local += [struct.pack("<I", 0x04034B50), common,
                  struct.pack("<HH", len(encoded), 0), encoded, stream]
        central += [struct.pack("<IBB", 0x02014B50, VERSION, UNIX), common,
                    struct.pack("<HHHHHII", len(encoded), 0, 0, 0, 0,
                                MODE << 16, offset), encoded]
        offset += 30 + len(encoded) + len(stream)
    directory = b"".join(central)
    if len(streams) > MOST_ENTRIES or offset + len(directory) >= TOO_LARGE:
        raise ValueError("the archive would need zip64 records")
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(streams),
                      len(streams), len(directory), offset, 0)
    return b"".join(local) + directory + end


def pack_bytes(entries):
    """The archive's bytes for (name in the archive, its bytes) pairs, in
    the order given."""
    return zip_around([(name, deflate(data), zlib.crc32(data), len(data))
                       for name, data in entries])


def pack(archive_path, entries):
    """Writes (name in the archive, path of the file) pairs, in order."""
    contents = []
    for name, path in entries:
        with open(path, "rb") as file:
            contents.append((name, file.read()))
    data = pack_bytes(contents)
    with open(archive_path, "wb") as file:
        file.write(data)


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        pack(argv[1], [(name, f"{argv[2]}/{name}") for name in argv[3:]])
    except OSError as error:
        print(f"pack_zip: {error.filename}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
