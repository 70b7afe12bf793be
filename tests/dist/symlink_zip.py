"""Writes a forged release archive whose exe entry is a symbolic link.

Usage: symlink_zip.py ARCHIVE TARGET FOLDER
The exe entry links to TARGET; the other entries come from FOLDER.
"""

import sys
import zipfile


def main(argv):
    archive_path, target, folder = argv[1:]
    with zipfile.ZipFile(archive_path, "w") as archive:
        link = zipfile.ZipInfo("ombrix_vpn_service.exe")
        link.create_system = 3  # Unix, so that the mode says "link"
        link.external_attr = 0o120777 << 16
        archive.writestr(link, target)
        for name in ("ombrix_vpn_service.pdb", "ombrix_vpn_service.cdx.json",
                     "ombrix_vpn_service.spdx.json", "THIRD-PARTY-NOTICES.txt",
                     "SHA256SUMS"):
            archive.write(f"{folder}/{name}", name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
