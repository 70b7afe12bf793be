"""Packs files into a zip whose bytes depend on the files alone.

Usage: pack_zip.py ARCHIVE FOLDER NAME...

Writes the files FOLDER/NAME, in the order given, with fixed time stamps
(1980-01-01) and modes (0644) and no extra fields: not the clock, the time
zone or the umask changes the archive.
"""

import sys
import zipfile


def pack(archive_path, entries):
    """Writes (name in the archive, path of the file) pairs, in order."""
    with zipfile.ZipFile(archive_path, "w") as archive:
        for name, path in entries:
            entry = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            entry.create_system = 3  # Unix, so that the mode below is read
            entry.external_attr = 0o100644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as file:
                archive.writestr(entry, file.read(), compresslevel=9)


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    pack(argv[1], [(name, f"{argv[2]}/{name}") for name in argv[3:]])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
