"""Checks ombrix_vpn_service.exe as a Windows image, from its bytes.

Usage: python3 -m release.verify.image EXE EXPECTED.json

Reads the executable with pefile and checks its PE headers, debug directory,
imports and resources: the version information (pefile's reading of it,
which keeps the strings in their order), the icon group and its PNG images,
and the application manifest. EXPECTED.json names what the file must say
(display_name, company_name, copyright, version, file_version); verify's
values are the build's, the tests' their own. Every failed check is printed
with what was expected and what was found; the exit status is 0 only if all
checks pass.
"""

import json
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

import pefile

from ..layout import PDB

PDB_NAME = PDB.encode("ascii")
KEYS = ("display_name", "company_name", "copyright", "version", "file_version")

LANG_EN_US = 0x0409

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24
RESOURCE_TYPE_NAMES = {
    RT_ICON: "RT_ICON",
    RT_GROUP_ICON: "RT_GROUP_ICON",
    RT_VERSION: "RT_VERSION",
    RT_MANIFEST: "RT_MANIFEST",
}
EXPECTED_RESOURCE_IDS = {
    RT_ICON: [1, 2, 3, 4, 5, 6],
    RT_GROUP_ICON: [32512],
    RT_VERSION: [1],
    RT_MANIFEST: [1],
}

# Icon images in the order of the group, as (resource id, pixel size).
ICON_IMAGES = [(1, 32), (2, 16), (3, 24), (4, 48), (5, 64), (6, 256)]

STRING_TABLE_KEY = "000004b0"


def version_strings(expected):
    """The string table's keys and values, in their order."""
    return [
        ("CompanyName", expected["company_name"]),
        ("FileDescription", expected["display_name"]),
        ("FileVersion", expected["version"]),
        ("LegalCopyright", expected["copyright"]),
        ("ProductName", expected["display_name"]),
        ("ProductVersion", expected["version"]),
    ]


TRANSLATION = [0x0000, 0x04B0]

ALLOWED_DLLS = {"kernel32.dll", "ntdll.dll", "msvcrt.dll"}
REQUIRED_DLLS = {"kernel32.dll", "ntdll.dll"}

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASSEMBLY_IDENTITY = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "*",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS_MAGIC = 0x20B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_DEBUG_TYPE_CODEVIEW = 2
IMAGE_DEBUG_TYPE_REPRO = 16
IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20
IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT = 0x01
DLL_CHARACTERISTICS = {
    0x0020: "HIGH_ENTROPY_VA",
    0x0040: "DYNAMIC_BASE",
    0x0100: "NX_COMPAT",
    0x8000: "TERMINAL_SERVER_AWARE",
}

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


# ---------------------------------------------------------------------------
# Reporting


class Report:
    """Collects the outcome of every check."""

    def __init__(self):
        self.passed = 0
        self.failures = []

    def expect(self, what, expected, actual):
        """Passes when actual equals expected."""
        if expected == actual:
            self.passed += 1
            return True
        self.failures.append(f"{what}: expected {expected!a}, actual {actual!a}")
        return False

    def expect_true(self, what, condition, detail):
        """Passes when condition holds; detail describes what was found."""
        if condition:
            self.passed += 1
            return True
        self.failures.append(f"{what}: {detail}")
        return False

    def fail(self, what, detail):
        self.failures.append(f"{what}: {detail}")


def hexes(values):
    return [hex(v) for v in values]


# ---------------------------------------------------------------------------
# PE headers


def check_headers(pe, report):
    fh = pe.FILE_HEADER
    oh = pe.OPTIONAL_HEADER
    table = [
        ("machine", hex(fh.Machine), hex(IMAGE_FILE_MACHINE_AMD64)),
        ("optional header magic (PE32+)", hex(oh.Magic), hex(PE32_PLUS_MAGIC)),
        ("subsystem", oh.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI),
        ("subsystem version", f"{oh.MajorSubsystemVersion}.{oh.MinorSubsystemVersion}", "6.0"),
        ("SizeOfStackReserve", hex(oh.SizeOfStackReserve), hex(0x100000)),
        ("SizeOfStackCommit", hex(oh.SizeOfStackCommit), hex(0x1000)),
        ("SizeOfHeapReserve", hex(oh.SizeOfHeapReserve), hex(0x100000)),
        ("SizeOfHeapCommit", hex(oh.SizeOfHeapCommit), hex(0x1000)),
        ("RELOCS_STRIPPED flag", bool(fh.Characteristics & IMAGE_FILE_RELOCS_STRIPPED), False),
    ]
    for what, actual, expected in table:
        report.expect(what, expected, actual)

    wanted = sum(DLL_CHARACTERISTICS)
    actual = oh.DllCharacteristics

    def names(mask):
        return [DLL_CHARACTERISTICS.get(1 << b, hex(1 << b)) for b in range(16) if mask & (1 << b)]

    report.expect("DllCharacteristics", f"{hex(wanted)} {names(wanted)}", f"{hex(actual)} {names(actual)}")

    # A hash of the image's content (lld's /Brepro, which the REPRO debug
    # entry marks), never 0; check_debug compares the debug entries with it.
    report.expect_true(
        "file header TimeDateStamp", fh.TimeDateStamp != 0, "expected a content hash, actual 0"
    )

    reloc = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    report.expect_true(
        "base relocation directory",
        reloc.VirtualAddress != 0 and reloc.Size > 0,
        f"expected a non-empty directory, actual rva {hex(reloc.VirtualAddress)} size {reloc.Size}",
    )
    blocks = getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
    report.expect_true(
        "base relocation blocks", len(blocks) > 0, "expected at least one block, actual none"
    )

    writable_code = [
        section_name(pe, s)
        for s in pe.sections
        if s.Characteristics & IMAGE_SCN_MEM_WRITE and s.Characteristics & IMAGE_SCN_MEM_EXECUTE
    ]
    report.expect("sections both writable and executable", [], writable_code)


def section_name(pe, section):
    """The section's name; a "/N" name is looked up in the COFF string table."""
    raw = section.Name.rstrip(b"\0")
    if raw.startswith(b"/") and raw[1:].isdigit():
        fh = pe.FILE_HEADER
        table = fh.PointerToSymbolTable + fh.NumberOfSymbols * 18
        if fh.PointerToSymbolTable:
            start = table + int(raw[1:])
            end = pe.__data__.find(b"\0", start)
            if end >= start:
                return pe.__data__[start:end].decode("latin-1")
    return raw.decode("latin-1")


def check_no_dwarf(pe, report):
    dwarf = [n for n in (section_name(pe, s) for s in pe.sections) if n.startswith(".debug")]
    report.expect("DWARF (.debug*) sections", [], dwarf)
    unresolved = [n for n in (section_name(pe, s) for s in pe.sections) if n.startswith("/")]
    report.expect("section names not found in the string table", [], unresolved)


# ---------------------------------------------------------------------------
# Debug directory


def codeview_pdb_path(pe, entry):
    """The PDB path of an RSDS CodeView record, or a text saying what is there."""
    raw = pe.__data__[entry.PointerToRawData : entry.PointerToRawData + entry.SizeOfData]
    if raw[:4] != b"RSDS" or len(raw) < 25:
        return f"<not an RSDS record: {raw[:4]!r}>"
    name = raw[24:]
    end = name.find(b"\0")
    return name if end < 0 else name[:end]


def check_debug(pe, report):
    entries = [d.struct for d in getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])]
    types = sorted(e.Type for e in entries)
    report.expect(
        "debug directory entry types",
        sorted([IMAGE_DEBUG_TYPE_CODEVIEW, IMAGE_DEBUG_TYPE_REPRO, IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS]),
        types,
    )
    # Every entry carries the header's content-hash stamp.
    stamp = pe.FILE_HEADER.TimeDateStamp
    report.expect(
        "debug entry timestamps (the file header's)",
        hexes([stamp] * len(entries)),
        hexes(e.TimeDateStamp for e in entries),
    )

    for e in entries:
        if e.Type == IMAGE_DEBUG_TYPE_CODEVIEW:
            report.expect("CodeView PDB path", PDB_NAME, codeview_pdb_path(pe, e))
        elif e.Type == IMAGE_DEBUG_TYPE_REPRO:
            # The hash is the time stamp itself: the entry carries no data.
            report.expect("REPRO entry size", 0, e.SizeOfData)
        elif e.Type == IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS:
            raw = pe.__data__[e.PointerToRawData : e.PointerToRawData + e.SizeOfData]
            if not report.expect_true(
                "extended DLL characteristics size", len(raw) >= 4, f"expected 4 bytes, actual {len(raw)}"
            ):
                continue
            (value,) = struct.unpack_from("<I", raw)
            report.expect_true(
                "extended DLL characteristics CET_COMPAT",
                value & IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT,
                f"expected bit 0x01 set, actual value {hex(value)}",
            )


# ---------------------------------------------------------------------------
# Imports


def check_imports(pe, report):
    dlls = [i.dll.decode("latin-1") for i in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    delayed = [i.dll.decode("latin-1") for i in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    lowered = {d.lower() for d in dlls + delayed}
    report.expect("DLLs outside the allowed set", [], sorted(lowered - ALLOWED_DLLS))
    report.expect("required DLLs missing", [], sorted(REQUIRED_DLLS - lowered))
    report.expect("delay-loaded DLLs", [], delayed)


# ---------------------------------------------------------------------------
# Resources


def read_resources(pe):
    """{type id: {name id: [(language id, data bytes)]}}; named entries keep their name."""
    tree = {}
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return tree
    for t in root.entries:
        type_key = t.id if t.name is None else str(t.name)
        names = tree.setdefault(type_key, {})
        for n in subentries(t):
            name_key = n.id if n.name is None else str(n.name)
            leaves = names.setdefault(name_key, [])
            for leaf in subentries(n):
                data = pe.get_data(leaf.data.struct.OffsetToData, leaf.data.struct.Size)
                leaves.append((leaf.id, data))
    return tree


def subentries(entry):
    directory = getattr(entry, "directory", None)
    return directory.entries if directory is not None else []


def sorted_ids(ids):
    """Numeric ids in order, then named ones."""
    return sorted(ids, key=lambda k: (isinstance(k, str), k if isinstance(k, str) else f"{k:010d}"))


def type_label(t):
    return RESOURCE_TYPE_NAMES.get(t, repr(t))


def check_resource_tree(tree, report):
    report.expect(
        "resource types",
        sorted(type_label(t) for t in EXPECTED_RESOURCE_IDS),
        sorted(type_label(t) for t in tree),
    )
    for t, ids in EXPECTED_RESOURCE_IDS.items():
        report.expect(f"{type_label(t)} ids", ids, sorted_ids(tree.get(t, {})))
    for t, names in tree.items():
        for n, leaves in names.items():
            report.expect(
                f"languages of {type_label(t)} {n!r}", [hex(LANG_EN_US)], [hex(lang) for lang, _ in leaves]
            )


def resource_data(tree, t, n):
    """The data of the first leaf of type t, id n, or None."""
    leaves = tree.get(t, {}).get(n, [])
    return leaves[0][1] if leaves else None


# ---------------------------------------------------------------------------
# Version resource


def version_words(numbers):
    major, minor, patch, build = numbers
    return (major << 16) | minor, (patch << 16) | build


def expected_fixed_info(numbers):
    file_ms, file_ls = version_words(numbers)
    return {
        "Signature": 0xFEEF04BD,
        "StrucVersion": 0x00010000,
        "FileVersionMS": file_ms,
        "FileVersionLS": file_ls,
        "ProductVersionMS": file_ms,
        "ProductVersionLS": file_ls,
        "FileFlagsMask": 0x3F,
        "FileFlags": 0,
        "FileOS": 0x00040004,
        "FileType": 1,
        "FileSubtype": 0,
        "FileDateMS": 0,
        "FileDateLS": 0,
    }


def check_fixed_info(pe, expected, report):
    root = pe.VS_VERSIONINFO[0]
    report.expect("VS_VERSIONINFO wType", 0, root.Type)
    if not report.expect("VS_FIXEDFILEINFO size", 52, root.ValueLength):
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    for field, wanted in expected_fixed_info(expected["file_version"]).items():
        report.expect(f"VS_FIXEDFILEINFO.dw{field}", hex(wanted), hex(getattr(fixed, field)))


def check_string_file_info(node, expected, report):
    report.expect("StringFileInfo value length", 0, node.ValueLength)
    tables = node.StringTable
    report.expect("string tables", [STRING_TABLE_KEY], [t.LangID.decode("ascii", "replace") for t in tables])
    for table in tables[:1]:
        key = table.LangID.decode("ascii", "replace")
        report.expect(f"string table {key} value length", 0, table.ValueLength)
        wanted = version_strings(expected)
        report.expect(
            f"string keys of {key} (in order)",
            [name for name, _ in wanted],
            [name.decode("utf-8", "replace") for name in table.entries],
        )
        found = {name.decode("utf-8", "replace"): value.decode("utf-8", "replace")
                 for name, value in table.entries.items()}
        for name, value in wanted:
            report.expect(f"string {name}", value, found.get(name, "<missing>"))


def check_var_file_info(node, report):
    report.expect("VarFileInfo value length", 0, node.ValueLength)
    report.expect("VarFileInfo entries", [b"Translation"], [k for var in node.Var for k in var.entry])
    for var in node.Var[:1]:
        report.expect("Translation wType", 0, var.Type)
        report.expect("Translation", " ".join(f"0x{word:04x}" for word in TRANSLATION),
                      var.entry.get(b"Translation"))


def check_version(pe, tree, expected, report):
    """The version resource as pefile reads it: the fixed information, then
    its children in their order."""
    data = resource_data(tree, RT_VERSION, 1)
    if data is None:
        report.fail("version resource", "RT_VERSION 1 not found")
        return
    if not getattr(pe, "VS_VERSIONINFO", None) or not getattr(pe, "VS_FIXEDFILEINFO", None):
        report.fail("version resource structure", "pefile could not read it: " +
                    ("; ".join(pe.get_warnings()) or "no VS_VERSIONINFO"))
        return
    root = pe.VS_VERSIONINFO[0]
    report.expect_true(
        "version resource length",
        root.Length <= len(data) and len(data) - root.Length < 4,
        f"expected wLength {root.Length} to cover the {len(data)}-byte resource",
    )
    check_fixed_info(pe, expected, report)
    children = [info for group in getattr(pe, "FileInfo", []) for info in group]
    report.expect("VS_VERSIONINFO children", [b"StringFileInfo", b"VarFileInfo"],
                  [child.Key for child in children])
    for child in children:
        if child.Key == b"StringFileInfo":
            check_string_file_info(child, expected, report)
        elif child.Key == b"VarFileInfo":
            check_var_file_info(child, report)


# ---------------------------------------------------------------------------
# Icons


def png_header(data):
    """(width, height, bit depth, colour type, interlace) from a PNG's IHDR, or a text saying what is wrong."""
    if data[:8] != PNG_SIGNATURE:
        return f"<not a PNG: starts with {data[:8]!r}>"
    if len(data) < 33:
        return "<PNG too short for IHDR>"
    length, chunk = struct.unpack_from(">I4s", data, 8)
    if chunk != b"IHDR" or length != 13:
        return f"<first chunk {chunk!r} of length {length}, not IHDR>"
    body = data[16:29]
    (crc,) = struct.unpack_from(">I", data, 29)
    if zlib.crc32(b"IHDR" + body) != crc:
        return "<IHDR CRC mismatch>"
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
    return (width, height, depth, colour, interlace)


def check_icons(tree, report):
    group = resource_data(tree, RT_GROUP_ICON, 32512)
    if group is None:
        report.fail("icon group", "RT_GROUP_ICON 32512 not found")
        return
    if not report.expect_true("icon group header", len(group) >= 6, f"only {len(group)} bytes"):
        return
    reserved, kind, count = struct.unpack_from("<HHH", group)
    report.expect("icon group idReserved", 0, reserved)
    report.expect("icon group idType", 1, kind)
    report.expect("icon group idCount", len(ICON_IMAGES), count)
    if not report.expect("icon group size", 6 + 14 * count, len(group)):
        count = min(count, (len(group) - 6) // 14)

    entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
    report.expect("icon group ids (in order)", [i for i, _ in ICON_IMAGES], [e[7] for e in entries])
    for (image_id, size), entry in zip(ICON_IMAGES, entries):
        width, height, colours, res, planes, bits, in_res, entry_id = entry
        stored = 0 if size == 256 else size
        where = f"icon group entry {entry_id}"
        table = [
            ("width", stored, width),
            ("height", stored, height),
            ("colour count", 0, colours),
            ("reserved", 0, res),
            ("planes", 1, planes),
            ("bit count", 32, bits),
        ]
        for field, wanted, actual in table:
            report.expect(f"{where} {field}", wanted, actual)
        data = resource_data(tree, RT_ICON, entry_id)
        if data is None:
            report.fail(where, f"RT_ICON {entry_id} not found")
            continue
        report.expect(f"{where} bytes in resource", len(data), in_res)
        report.expect(
            f"RT_ICON {entry_id} PNG header (w, h, depth, colour type, interlace)",
            (size, size, 8, 6, 0),
            png_header(data),
        )


# ---------------------------------------------------------------------------
# Manifest


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def check_manifest_bytes(data, report):
    report.expect_true(
        "manifest byte order mark",
        not data.startswith((b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff")),
        f"expected none, actual {data[:3]!r}",
    )
    body = data
    if body.endswith(b"\r\n"):
        body = body[:-2]
    elif body.endswith(b"\n"):
        body = body[:-1]
    breaks = body.count(b"\n") + body.count(b"\r")
    report.expect("line breaks inside the manifest", 0, breaks)


def check_manifest_tree(root, report):
    tag = "{" + ASM_V1 + "}"
    report.expect("manifest root", tag + "assembly", root.tag)
    report.expect("manifest root attributes", {"manifestVersion": "1.0"}, dict(root.attrib))

    report.expect("children of assembly", [tag + "dependency"], [c.tag for c in root])
    dependency = root.find(tag + "dependency")
    if dependency is None:
        return
    report.expect("attributes of dependency", {}, dict(dependency.attrib))
    report.expect("children of dependency", [tag + "dependentAssembly"], [c.tag for c in dependency])
    dependent = dependency.find(tag + "dependentAssembly")
    if dependent is None:
        return
    report.expect("attributes of dependentAssembly", {}, dict(dependent.attrib))
    report.expect("children of dependentAssembly", [tag + "assemblyIdentity"], [c.tag for c in dependent])
    identity = dependent.find(tag + "assemblyIdentity")
    if identity is None:
        return
    report.expect("attributes of assemblyIdentity", ASSEMBLY_IDENTITY, dict(identity.attrib))
    report.expect("children of assemblyIdentity", [], [c.tag for c in identity])


def check_manifest_elements(root, report):
    allowed = ["assembly", "dependency", "dependentAssembly", "assemblyIdentity"]
    found = [e.tag for e in root.iter()]
    report.expect("manifest elements (document order)", ["{" + ASM_V1 + "}" + n for n in allowed], found)
    forbidden = {"trustInfo", "requestedExecutionLevel", "compatibility", "supportedOS", "application",
                 "windowsSettings", "dpiAware", "dpiAwareness"}
    report.expect("forbidden manifest elements", [], sorted({local_name(t) for t in found} & forbidden))


def check_manifest(tree, report):
    data = resource_data(tree, RT_MANIFEST, 1)
    if data is None:
        report.fail("manifest", "RT_MANIFEST 1 not found")
        return
    check_manifest_bytes(data, report)
    try:
        root = ET.fromstring(data)
    except ET.ParseError as error:
        report.fail("manifest XML", str(error))
        return
    check_manifest_tree(root, report)
    check_manifest_elements(root, report)


# ---------------------------------------------------------------------------


def check(pe, expected):
    """The checks of an image (a pefile.PE) against what it must say: the
    Report of them."""
    report = Report()
    tree = read_resources(pe)
    groups = [
        ("headers", lambda: check_headers(pe, report)),
        ("sections", lambda: check_no_dwarf(pe, report)),
        ("debug directory", lambda: check_debug(pe, report)),
        ("imports", lambda: check_imports(pe, report)),
        ("resource tree", lambda: check_resource_tree(tree, report)),
        ("version resource", lambda: check_version(pe, tree, expected, report)),
        ("icons", lambda: check_icons(tree, report)),
        ("manifest", lambda: check_manifest(tree, report)),
    ]
    for name, run in groups:
        try:
            run()
        except Exception as error:  # a malformed image must still report the other groups
            report.fail(f"{name} (unexpected error)", f"{type(error).__name__}: {error}")
    return report


def main(argv):
    if len(argv) != 3:
        print("usage: python3 -m release.verify.image EXE EXPECTED.json", file=sys.stderr)
        return 2
    try:
        with open(argv[2], encoding="utf-8") as file:
            values = json.load(file)
        expected = {key: values[key] for key in KEYS}
    except (OSError, ValueError, KeyError) as error:
        print(f"image: {argv[2]}: {error}", file=sys.stderr)
        return 2
    try:
        pe = pefile.PE(argv[1])
    except (OSError, pefile.PEFormatError) as error:
        print(f"FAIL reading {argv[1]}: {error}")
        return 1
    report = check(pe, expected)
    for line in report.failures:
        print(f"FAIL {line}")
    print(f"image: {report.passed} passed, {len(report.failures)} failed")
    return 0 if not report.failures else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
