#!/usr/bin/python3
"""The third-party parts statically linked into an executable, read from
lld's MSVC-style link map, with the Debian package each came from and its
licence from that package's copyright file.

    linked_parts.py MAP --lib-dirs DIR[:DIR...] [--build-dir DIR] [--json]

prints them, one a line (for debugging; sbom.py and notices.py import the
module). The map's last column names, for every symbol of the image, the
archive and member (`libmingw32:lib64_libmingw32_a-gccmain.o`) or the
object file it came from, without folders: --lib-dirs is the linker's
library search path, in its order, where they are looked up. Objects that
are not found there but in the build folder (default: the map's folder)
are the product's own and are left out, as are the linker's own symbols.
The map names an input only through the symbols it gave the image. Inputs
that gave none are not in it, though they may add bytes: here mingw-w64's
crtbegin.o and crtend.o, and libgcc's _ctors.o and libmingw32's
pseudo-reloc-list.o, whose symbols lld defines itself, each leave GCC's
32-byte identification string (.rdata$zzz) and at most 32 zero bytes.

A member's licence is that of the copyright stanza matching the source file
recorded in its debug information; a member that records none (import
stubs, assembler) gets the package's `Files: *` licence. GCC's copyright
file is not in the machine-readable format: its runtime libraries are named
in one paragraph, which gives libgcc's licence.
"""

import argparse
import json
import os
import posixpath
import re
import struct
import subprocess
import sys
from dataclasses import asdict, dataclass
from functools import lru_cache


class LinkedPartsError(Exception):
    """The map, an archive or a copyright file says something this module
    cannot account for; the message says what."""


@dataclass(frozen=True)
class Licence:
    # The copyright file's own name for it (a DEP-5 short name, or the
    # words GCC's file uses), and the SPDX identifier or expression, or
    # None where SPDX has none (public domain).
    debian: str
    spdx: str | None


@dataclass(frozen=True)
class Part:
    archive: str          # the archive, or the object file itself
    member: str | None    # None for an object file linked as it is
    package: str
    version: str
    architecture: str
    source: str | None    # the source file its debug information names
    licence: Licence
    copyright: str        # the stanza's copyright statement
    copyright_file: str
    stanza: str           # which part of the copyright file applies

    @property
    def name(self):
        """archive(member), or the object file's path."""
        return f"{self.archive}({self.member})" if self.member else self.archive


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


def read_map(text):
    """What the map says: the image's name and the (library, object) pairs
    its symbols came from."""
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
        seen.setdefault((library if sep else None, obj), None)
    if not in_symbols:
        raise LinkedPartsError("not an lld link map: it has no symbol table")
    return MapRecord(image=image, entries=tuple(seen))


# --- Archives and objects -------------------------------------------------

@lru_cache(maxsize=None)
def archive_members(path):
    """{member name: bytes} of a GNU or BSD ar archive."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        raise LinkedPartsError(f"{path}: not an ar archive")
    members = {}
    long_names = b""
    at = 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        if header[58:60] != b"`\n":
            raise LinkedPartsError(f"{path}: damaged member header at {at}")
        name = header[:16].rstrip(b" ")
        size = int(header[48:58].decode("ascii").strip())
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if name in (b"/", b"/SYM64/", b"__.SYMDEF", b"__.SYMDEF SORTED"):
            continue
        if name == b"//":
            long_names = body
            continue
        if name.startswith(b"#1/"):           # BSD: the name leads the data
            length = int(name[3:])
            name, body = body[:length].rstrip(b"\0"), body[length:]
        elif name.startswith(b"/") and name[1:].isdigit():
            start = int(name[1:])
            name = long_names[start:long_names.index(b"\n", start)]
        members.setdefault(name.rstrip(b"/").decode("utf-8", "replace"), body)
    return members


def _leb128(data, at, signed):
    """A LEB128 number at `at`, and the offset after it."""
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            if signed and byte & 0x40:
                value -= 1 << shift
            return value, at


def _uleb(data, at):
    return _leb128(data, at, signed=False)


def _sleb(data, at):
    return _leb128(data, at, signed=True)


def add_arguments(parser):
    """The command-line options of the scripts that read the map for a
    product: sbom.py and notices.py."""
    parser.add_argument("--map", required=True, help="the link map (lld -map)")
    parser.add_argument("--lib-dirs", required=True,
                        help="the linker's library search path, DIR[:DIR...]")
    parser.add_argument("--build-dir",
                        help="where the product's own objects are (default: the map's folder)")
    parser.add_argument("--name", required=True, help="the product's name")
    parser.add_argument("--version", required=True, help="the product's version")


def coff_sections(data):
    """{section name: raw bytes} of a COFF object; {} for anything else
    (a short import object, a bigobj, LLVM bitcode)."""
    if len(data) < 20:
        return {}
    machine, count, _, symbols_at, symbol_count, optional_size, _ = \
        struct.unpack_from("<HHIIIHH", data, 0)
    if machine == 0 or count == 0xFFFF:
        return {}
    strings_at = symbols_at + 18 * symbol_count
    sections = {}
    for index in range(count):
        header_at = 20 + optional_size + 40 * index
        if header_at + 40 > len(data):
            return {}
        raw_name = data[header_at:header_at + 8].rstrip(b"\0")
        size, raw_at = struct.unpack_from("<II", data, header_at + 16)
        if raw_name.startswith(b"/") and raw_name[1:].isdigit():
            start = strings_at + int(raw_name[1:])
            raw_name = data[start:data.index(b"\0", start)]
        name = raw_name.decode("utf-8", "replace")
        if raw_at and name not in sections:
            sections[name] = data[raw_at:raw_at + size]
    return sections


# DWARF attribute forms by how their value is laid out: a fixed size, or
# one of the variable layouts handled in _skip_form.
_FIXED_FORMS = {
    0x05: 2, 0x06: 4, 0x07: 8, 0x0B: 1, 0x0C: 1, 0x11: 1, 0x12: 2, 0x13: 4,
    0x14: 8, 0x19: 0, 0x1C: 4, 0x1E: 16, 0x20: 8, 0x21: 0, 0x24: 8, 0x25: 1,
    0x26: 2, 0x27: 3, 0x28: 4, 0x29: 1, 0x2A: 2, 0x2B: 3, 0x2C: 4,
}
_ULEB_FORMS = {0x0F, 0x15, 0x1A, 0x1B, 0x22, 0x23}
_OFFSET_FORMS = {0x0E, 0x10, 0x17, 0x1D, 0x1F}
_DW_AT_NAME, _DW_AT_COMP_DIR = 0x03, 0x1B
_DW_FORM_STRING, _DW_FORM_STRP, _DW_FORM_LINE_STRP = 0x08, 0x0E, 0x1F


def compile_unit_source(data):
    """The source file named by the first compile unit of a COFF object's
    DWARF, as its compiler recorded it, or None when it has none."""
    sections = coff_sections(data)
    info, abbrev = sections.get(".debug_info"), sections.get(".debug_abbrev")
    if not info or not abbrev:
        return None
    try:
        return _compile_unit_source(info, abbrev, sections)
    except (IndexError, KeyError, struct.error, ValueError):
        return None


def _compile_unit_source(info, abbrev, sections):
    (length,) = struct.unpack_from("<I", info, 0)
    offset_size, at = (8, 12) if length == 0xFFFFFFFF else (4, 4)
    (version,) = struct.unpack_from("<H", info, at)
    at += 2
    offset_format = "<Q" if offset_size == 8 else "<I"
    if version >= 5:
        unit_type, address_size = info[at], info[at + 1]
        if unit_type != 0x01:                       # DW_UT_compile only
            return None
        (abbrev_at,) = struct.unpack_from(offset_format, info, at + 2)
        at += 2 + offset_size
    else:
        (abbrev_at,) = struct.unpack_from(offset_format, info, at)
        address_size = info[at + offset_size]
        at += offset_size + 1
    code, at = _uleb(info, at)
    attributes = _abbreviation(abbrev, abbrev_at, code)
    found = {}
    for attribute, form, _ in attributes:
        if attribute in (_DW_AT_NAME, _DW_AT_COMP_DIR):
            found[attribute], at = _string_form(
                info, at, form, offset_format, sections)
        else:
            at = _skip_form(info, at, form, offset_size, address_size, version)
    name = found.get(_DW_AT_NAME)
    if not name:
        return None
    comp_dir = found.get(_DW_AT_COMP_DIR)
    if posixpath.isabs(name) and comp_dir and name.startswith(comp_dir.rstrip("/") + "/"):
        name = name[len(comp_dir.rstrip("/")) + 1:]
    name = posixpath.normpath(name)
    return name


def _abbreviation(abbrev, at, wanted):
    while True:
        code, at = _uleb(abbrev, at)
        if code == 0:
            raise ValueError("abbreviation not found")
        _, at = _uleb(abbrev, at)                   # tag
        at += 1                                     # has children
        attributes = []
        while True:
            attribute, at = _uleb(abbrev, at)
            form, at = _uleb(abbrev, at)
            if attribute == 0 and form == 0:
                break
            constant = None
            if form == 0x21:                        # DW_FORM_implicit_const
                constant, at = _sleb(abbrev, at)
            attributes.append((attribute, form, constant))
        if code == wanted:
            return attributes


def _string_form(info, at, form, offset_format, sections):
    if form == _DW_FORM_STRING:
        end = info.index(b"\0", at)
        return info[at:end].decode("utf-8", "replace"), end + 1
    if form in (_DW_FORM_STRP, _DW_FORM_LINE_STRP):
        table = sections[".debug_str" if form == _DW_FORM_STRP else ".debug_line_str"]
        (offset,) = struct.unpack_from(offset_format, info, at)
        end = table.index(b"\0", offset)
        return table[offset:end].decode("utf-8", "replace"), at + struct.calcsize(offset_format)
    raise ValueError(f"string form {form:#x} not read")


def _skip_form(info, at, form, offset_size, address_size, version):
    if form in _FIXED_FORMS:
        return at + _FIXED_FORMS[form]
    if form in _ULEB_FORMS:
        return _uleb(info, at)[1]
    if form in _OFFSET_FORMS:
        return at + (address_size if form == 0x10 and version == 2 else offset_size)
    if form == 0x01:                                # DW_FORM_addr
        return at + address_size
    if form == 0x0D:                                # DW_FORM_sdata
        return _sleb(info, at)[1]
    if form == _DW_FORM_STRING:
        return info.index(b"\0", at) + 1
    if form in (0x09, 0x18):                        # block, exprloc
        length, at = _uleb(info, at)
        return at + length
    if form in (0x0A, 0x03, 0x04):                  # block1, block2, block4
        width = {0x0A: 1, 0x03: 2, 0x04: 4}[form]
        length = int.from_bytes(info[at:at + width], "little")
        return at + width + length
    if form == 0x16:                                # DW_FORM_indirect
        real, at = _uleb(info, at)
        return _skip_form(info, at, real, offset_size, address_size, version)
    raise ValueError(f"form {form:#x} not known")


# --- Debian ---------------------------------------------------------------

def _run(command):
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    return result.returncode, result.stdout


@lru_cache(maxsize=None)
def owning_package(path):
    """The Debian package that installed the file (dpkg-query -S)."""
    candidates = [path]
    real = os.path.realpath(path)
    if real != path:
        candidates.append(real)
    for candidate in candidates:
        status, out = _run(["dpkg-query", "-S", candidate])
        if status != 0:
            continue
        for line in out.splitlines():
            packages, sep, owned = line.rpartition(": ")
            if sep and owned == candidate and not line.startswith("diversion "):
                names = [p.strip() for p in packages.split(",")]
                if len(names) != 1:
                    raise LinkedPartsError(
                        f"{path}: owned by several packages ({packages})")
                return names[0].split(":")[0]
    raise LinkedPartsError(f"{path}: no Debian package owns it (dpkg-query -S)")


@lru_cache(maxsize=None)
def package_version(package):
    """(version, architecture) of an installed package."""
    status, out = _run(["dpkg-query", "-W", "-f=${Version}\t${Architecture}", package])
    if status != 0 or "\t" not in out:
        raise LinkedPartsError(f"{package}: not installed (dpkg-query -W)")
    version, architecture = out.split("\t", 1)
    return version, architecture


def copyright_path(package):
    return f"/usr/share/doc/{package}/copyright"


# DEP-5 short names and their SPDX identifiers, for the names these
# copyright files use; a name not here keeps its Debian name (a CycloneDX
# licence name) rather than a guessed identifier.
_SPDX = {
    "ZPL-2.1": "ZPL-2.1",
    "GPL-2+": "GPL-2.0-or-later",
    "GPL-3+": "GPL-3.0-or-later",
    "LGPL-2+": "LGPL-2.0-or-later",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "expat": "MIT",
    "Expat": "MIT",
    "MIT": "MIT",
    "BSD-2-clause": "BSD-2-Clause",
    "BSD-3-clause": "BSD-3-Clause",
    "ISC": "ISC",
}


def dep5_licence(short_name):
    """A DEP-5 licence field's first line as a Licence."""
    parts = re.split(r"\s+(and|or)\s+", short_name.strip())
    names, operators = parts[0::2], parts[1::2]
    if not all(name in _SPDX for name in names):
        return Licence(debian=short_name.strip(), spdx=None)
    spdx = _SPDX[names[0]]
    for operator, name in zip(operators, names[1:]):
        spdx += f" {operator.upper()} {_SPDX[name]}"
    return Licence(debian=short_name.strip(), spdx=spdx)


@dataclass(frozen=True)
class Stanza:
    patterns: tuple
    copyright: str
    licence_name: str
    licence_text: str     # from the stanza, or its stand-alone paragraph


def _paragraphs(text):
    paragraph = []
    for line in text.splitlines():
        if line.strip():
            paragraph.append(line)
        elif paragraph:
            yield paragraph
            paragraph = []
    if paragraph:
        yield paragraph


def _fields(paragraph):
    fields = {}
    name = None
    for line in paragraph:
        if line[:1] in (" ", "\t") and name:
            fields[name].append(line)
        else:
            name, _, value = line.partition(":")
            fields[name] = [value.strip()]
    return fields


def _field_text(lines):
    """A multi-line field's continuation lines, with ' .' as a blank."""
    out = []
    for line in lines:
        body = line[1:] if line[:1] in (" ", "\t") else line
        out.append("" if body.strip() == "." else body)
    return "\n".join(out).rstrip()


@dataclass(frozen=True)
class Dep5:
    upstream_name: str
    stanzas: tuple        # in the file's order: the last that matches wins


@dataclass(frozen=True)
class GccRuntime:
    gpl_version: str
    exception_version: str
    licence: Licence
    libraries: tuple      # the runtime libraries the paragraph names
    copyright: str
    exception_text: str   # the exception as the file includes it, or ""


@lru_cache(maxsize=None)
def read_copyright(path):
    """A package's copyright file, as a Dep5 or a GccRuntime."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        raise LinkedPartsError(f"{path}: cannot read: {error.strerror}") from None
    paragraphs = [_fields(p) for p in _paragraphs(text)]
    if paragraphs and "Format" in paragraphs[0]:
        return _read_dep5(path, paragraphs)
    gcc = _read_gcc_runtime(text)
    if gcc is None:
        raise LinkedPartsError(
            f"{path}: neither machine-readable nor GCC's: no licence found")
    return gcc


def _read_dep5(path, paragraphs):
    standalone = {}
    for fields in paragraphs:
        if "License" in fields and "Files" not in fields:
            name = fields["License"][0]
            standalone[name] = _field_text(fields["License"][1:])
    stanzas = []
    for fields in paragraphs:
        if "Files" not in fields:
            continue
        patterns = tuple(" ".join([fields["Files"][0]] + fields["Files"][1:]).split())
        if "License" not in fields:
            raise LinkedPartsError(f"{path}: Files: {patterns[0]} has no License")
        name = fields["License"][0]
        text = _field_text(fields["License"][1:]) or standalone.get(name, "")
        copyright_lines = fields.get("Copyright", [""])
        copyright_text = "\n".join(
            [copyright_lines[0]] + [line.strip() for line in copyright_lines[1:]])
        stanzas.append(Stanza(patterns, copyright_text.strip(), name, text))
    if not stanzas or stanzas[0].patterns != ("*",):
        raise LinkedPartsError(f"{path}: its first Files stanza is not Files: *")
    return Dep5(upstream_name=paragraphs[0].get("Upstream-Name", [""])[0],
                stanzas=tuple(stanzas))


# The paragraph of GCC's copyright file that names its runtime libraries
# and their licence, and the list that follows it; the words may be wrapped
# anywhere.
_GCC_RUNTIME = re.compile(
    r"The\s+following\s+runtime\s+libraries\s+are\s+licensed\s+under\s+the\s+"
    r"terms\s+of\s+the\s+GNU\s+General\s+Public\s+License\s+\(v(\d+)\s+or\s+later\)"
    r"\s+with\s+version\s+([\d.]+)\s+of\s+the\s+GCC\s+Runtime\s+Library\s+Exception"
    r"[^\n]*\n\n((?:[ \t]+-[^\n]*\n(?:[ \t]+[^\s-][^\n]*\n)*)+)")


def _read_gcc_runtime(text):
    match = _GCC_RUNTIME.search(text)
    if not match:
        return None
    gpl, exception = match.group(1), match.group(2)
    libraries = tuple(
        item.split()[0] for item in re.findall(r"^[ \t]+- (.*)$", match.group(3), re.M))
    copyright_match = re.search(r"^GCC is Copyright .*?(?=\n\n)", text, re.M | re.S)
    return GccRuntime(
        gpl_version=gpl,
        exception_version=exception,
        licence=Licence(
            debian=f"GPL-{gpl}+ with the GCC Runtime Library Exception {exception}",
            spdx=f"GPL-{gpl}.0-or-later WITH GCC-exception-{exception}"),
        libraries=libraries,
        copyright=" ".join(copyright_match.group(0).split()) if copyright_match else "",
        exception_text=_gcc_exception_text(text, exception))


def _gcc_exception_text(text, version):
    """The exception's text where the copyright file includes it: from its
    heading through its last section, 2., up to the next heading of the
    file (a line of its own ending in a colon, or in capitals) or its end.
    Empty when the heading or that section is missing."""
    start = re.search(
        r"^GCC RUNTIME LIBRARY EXCEPTION\s*\n\s*\nVersion " + re.escape(version) + r"\b",
        text, re.M)
    if not start:
        return ""
    paragraphs = re.split(r"\n[ \t]*\n", text[start.start():])
    kept, last_section = [paragraphs[0].strip()], None
    for paragraph in paragraphs[1:]:
        paragraph = paragraph.strip("\n").rstrip()
        if not paragraph:
            continue
        single_line = "\n" not in paragraph
        if single_line and (paragraph.endswith(":") or (
                paragraph.isupper() and last_section is not None)):
            break
        if re.match(r"(\d+)\. ", paragraph):
            last_section = paragraph.split(".")[0]
        kept.append(paragraph)
    return "\n\n".join(kept) if last_section == "2" else ""


@lru_cache(maxsize=None)
def _pattern_regex(pattern):
    # DEP-5: `*` is any run of characters, `/` included; `?` is one.
    out = []
    for char in pattern:
        out.append({"*": ".*", "?": "."}.get(char, re.escape(char)))
    return re.compile("".join(out) + r"\Z")


def dep5_stanza(dep5, source):
    """The stanza for a source file: the last whose patterns match it, or
    `Files: *` when the member names no source file."""
    if source is None:
        return dep5.stanzas[0], "Files: * (the member names no source file)"
    chosen, pattern_used = dep5.stanzas[0], "*"
    for stanza in dep5.stanzas:
        for pattern in stanza.patterns:
            if _pattern_regex(pattern).match(source):
                chosen, pattern_used = stanza, pattern
    return chosen, f"Files: {pattern_used}"


def _gcc_library(runtime, archive_path):
    """Which of the runtime libraries an archive belongs to: libgcc.a and
    libgcc_eh.a are libgcc, libstdc++.a is libstdc++-v3."""
    stem = os.path.basename(archive_path).rsplit(".", 1)[0]
    for name in (stem, stem.split("_")[0], stem + "-v3"):
        if name in runtime.libraries:
            return name
    return None


# --- The parts ------------------------------------------------------------

def _find(name, directories):
    for directory in directories:
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate):
            return candidate
    return None


def _find_in_tree(name, root):
    for folder, subfolders, files in os.walk(root):
        subfolders.sort()
        if name in files:
            return os.path.join(folder, name)
    return None


def _is_lto_output(obj, image):
    # lld names what LTO compiled after the output: IMAGE.exe.lto.obj, or
    # IMAGE.exe.lto.N.obj with several partitions.
    return re.fullmatch(re.escape(image) + r"\.exe\.lto(\.\d+)?\.obj", obj) is not None


def linked_parts(map_path, lib_dirs, build_dir=None):
    """Every third-party part the map records, as Parts, sorted by package,
    archive and member."""
    try:
        with open(map_path, encoding="utf-8") as f:
            record = read_map(f.read())
    except OSError as error:
        raise LinkedPartsError(f"{map_path}: cannot read: {error.strerror}") from None
    if build_dir is None:
        build_dir = os.path.dirname(os.path.abspath(map_path))
    parts = []
    for library, obj in record.entries:
        if library is None:
            if _is_lto_output(obj, record.image):
                continue
            path = _find(obj, lib_dirs)
            if path is None:
                if _find_in_tree(obj, build_dir):
                    continue                        # the product's own object
                raise LinkedPartsError(
                    f"{obj}: not in the library folders nor in {build_dir}")
            parts.append(_part(path, None, _read_bytes(path)))
            continue
        path = None
        for extension in (".a", ".lib"):
            path = _find(library + extension, lib_dirs)
            if path:
                break
        if path is None:
            if (_find_in_tree(library + ".a", build_dir)
                    or _find_in_tree(library + ".lib", build_dir)):
                continue                            # the product's own archive
            raise LinkedPartsError(
                f"{library}: no {library}.a in the library folders "
                f"({':'.join(lib_dirs)}) nor in {build_dir}")
        members = archive_members(path)
        if obj not in members:
            raise LinkedPartsError(f"{path}: has no member {obj}")
        parts.append(_part(path, obj, members[obj]))
    parts.sort(key=lambda p: (p.package, p.archive, p.member or ""))
    return parts


def _read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def _part(path, member, data):
    package = owning_package(path)
    version, architecture = package_version(package)
    copyright_file = copyright_path(package)
    source = compile_unit_source(data)
    licensing = read_copyright(copyright_file)
    if isinstance(licensing, Dep5):
        stanza, basis = dep5_stanza(licensing, source)
        licence = dep5_licence(stanza.licence_name)
        copyright_text = stanza.copyright
    else:
        library = _gcc_library(licensing, path)
        if library is None:
            raise LinkedPartsError(
                f"{path}: {copyright_file} names no licence for this library")
        licence = licensing.licence
        copyright_text = licensing.copyright
        basis = f"runtime library {library}"
    return Part(archive=path, member=member, package=package, version=version,
                architecture=architecture, source=source, licence=licence,
                copyright=copyright_text,
                copyright_file=os.path.realpath(copyright_file), stanza=basis)


def split_dirs(value):
    return [d for d in value.split(":") if d]


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="List the third-party parts an lld link map records.")
    parser.add_argument("map", help="the link map (lld -map)")
    parser.add_argument("--lib-dirs", required=True,
                        help="the linker's library search path, DIR[:DIR...]")
    parser.add_argument("--build-dir",
                        help="where the product's own objects are (default: the map's folder)")
    parser.add_argument("--json", action="store_true", help="one JSON object a line")
    args = parser.parse_args(argv)
    try:
        parts = linked_parts(args.map, split_dirs(args.lib_dirs), args.build_dir)
    except LinkedPartsError as error:
        print(f"linked_parts: {error}", file=sys.stderr)
        return 1
    for part in parts:
        if args.json:
            print(json.dumps(asdict(part), sort_keys=True))
        else:
            print(f"{part.package} {part.version}  {part.name}  "
                  f"{part.licence.spdx or part.licence.debian}  "
                  f"[{part.stanza}; {part.source or 'no source recorded'}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
