"""Packs files into a zip whose bytes depend on the files alone.

Usage: python3 -m release.pack_zip ARCHIVE FOLDER NAME...

Writes the files FOLDER/NAME, in the order given, with fixed time stamps
(1980-01-01) and modes (0644, Unix), deflated at level 9, with no extra
fields, comments, data descriptors or zip64 records: not the clock, the
time zone or the umask changes the archive.

pack_bytes() is the same packer for (name, bytes) pairs, and the one that
verify packs a release's entries again with to prove that the archive is in
this one form: the command line goes through it too.
"""

import io
import sys
import zipfile

DATE_TIME = (1980, 1, 1, 0, 0, 0)
MODE = 0o100644  # a regular file, rw-r--r--


def pack_bytes(entries):
    """The archive's bytes for (name in the archive, its bytes) pairs, in
    the order given."""
    # A seekable buffer: zipfile then writes each entry's sizes and CRC into
    # its local header, never a data descriptor after it.
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in entries:
            entry = zipfile.ZipInfo(name, date_time=DATE_TIME)
            entry.create_system = 3  # Unix, so that the mode below is read
            entry.external_attr = MODE << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            # No zip64 record unless an entry needs one; a release's never
            # does, and verify refuses an archive with one.
            archive.writestr(entry, data, compresslevel=9)
    return buffer.getvalue()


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
