"""The release's names and the archive's entries, in their order: dist
packs by this, verify checks by it, and the tests read it."""

PRODUCT = "ombrix_vpn_service"
EXE = f"{PRODUCT}.exe"
PDB = f"{PRODUCT}.pdb"
SBOM = f"{PRODUCT}.cdx.json"
SPDX = f"{PRODUCT}.spdx.json"
NOTICES = "THIRD-PARTY-NOTICES.txt"
RECORD = f"{PRODUCT}.release.json"  # the release's record of itself
SUMS = "SHA256SUMS"
SUMS_SIGNATURE = "SHA256SUMS.p7s"  # a signed release's

# Each file by its role, those SHA256SUMS lists first and in its order.
FILES = {"exe": EXE, "pdb": PDB, "sbom": SBOM, "spdx": SPDX,
         "notices": NOTICES, "record": RECORD, "sums": SUMS,
         "sums_signature": SUMS_SIGNATURE}
LISTED = tuple(FILES.values())[:-2]  # SHA256SUMS lists all but its own two


def entries(signed):
    """The archive's entries, in the order they are packed."""
    return LISTED + (SUMS,) + ((SUMS_SIGNATURE,) if signed else ())


def archive_name(version, uncommitted=False):
    return f"{PRODUCT}-{version}{'-uncommitted' if uncommitted else ''}-windows-x64.zip"


def symbols_name(archive):
    """The symbols zip that goes with an archive of that name."""
    return archive.removesuffix(".zip") + "-symbols.zip"
