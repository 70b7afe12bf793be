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

Archives and objects are read with the LLVM tools (llvm-ar, llvm-nm,
llvm-dwarfdump) of the release cmake/llvm.cmake names, DEP-5 copyright
files with python3-debian. Where an archive holds several members of the
map's name, the part is the one that defines the map's symbols for it.
A member's licence is that of the copyright stanza matching the source file
recorded in its debug information; a member that has no debug information
(import stubs, assembler) gets the package's `Files: *` licence, and debug
information that cannot be read is an error. GCC's copyright
file is not in the machine-readable format: its runtime libraries are named
in one paragraph, which gives libgcc's licence.
"""

import argparse
import io
import json
import os
import posixpath
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import asdict, dataclass
from functools import lru_cache

import debian.copyright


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
    symbols: dict         # entry: the symbols the map says it gave


def read_map(text):
    """What the map says: the image's name, the (library, object) pairs
    its symbols came from, and those symbols."""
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
        seen.setdefault((library if sep else None, obj), []).append(" ".join(fields[1:-2]))
    if not in_symbols:
        raise LinkedPartsError("not an lld link map: it has no symbol table")
    return MapRecord(image=image, entries=tuple(seen),
                     symbols={entry: tuple(names) for entry, names in seen.items()})


# --- Archives and objects, through the LLVM tools ---------------------------

_LLVM_CMAKE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "cmake", "llvm.cmake")


@lru_cache(maxsize=None)
def llvm_tool(name):
    """The path of an LLVM tool of the release the build uses, which
    cmake/llvm.cmake names (Debian calls it NAME-VERSION)."""
    try:
        with open(_LLVM_CMAKE, encoding="utf-8") as f:
            found = re.search(r"^set\(OMBRIX_LLVM_VERSION (\d+)\)", f.read(), re.M)
    except OSError as error:
        raise LinkedPartsError(f"{_LLVM_CMAKE}: cannot read: {error.strerror}") from None
    if not found:
        raise LinkedPartsError(f"{_LLVM_CMAKE}: names no OMBRIX_LLVM_VERSION")
    program = f"{name}-{found.group(1)}"
    path = shutil.which(program)
    if path is None:
        raise LinkedPartsError(
            f"{program} not found; install the Debian package llvm-{found.group(1)}")
    return path


def _tool(name, *arguments, cwd=None, text=True):
    """A tool's standard output and error; its failure is an error here."""
    command = [llvm_tool(name), *arguments]
    result = subprocess.run(command, capture_output=True, text=text, check=False,
                            cwd=cwd, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        said = result.stderr if text else result.stderr.decode("utf-8", "replace")
        raise LinkedPartsError(f"{' '.join(command)}: exit status {result.returncode}: "
                               f"{said.strip()}")
    return result.stdout, result.stderr


class Member(str):
    """An archive member's name, and which of the members of that name it is
    (1 for the first), as `llvm-ar xN` counts them: an archive may hold
    several members of one name."""

    def __new__(cls, name, ordinal=1):
        member = super().__new__(cls, name)
        member.ordinal = ordinal
        return member

    def __reduce__(self):
        return Member, (str(self), self.ordinal)


@lru_cache(maxsize=None)
def archive_names(path):
    """The names of an archive's members, in its order, repeats included."""
    out, _ = _tool("llvm-ar", "t", path)
    return tuple(out.splitlines())


def member_bytes(path, name, ordinal=1):
    """The bytes of the ordinal-th member of that name."""
    with tempfile.TemporaryDirectory() as folder:
        _tool("llvm-ar", "xN", str(ordinal), os.path.abspath(path), name, cwd=folder)
        extracted = os.path.join(folder, os.path.basename(name))
        try:
            with open(extracted, "rb") as f:
                return f.read()
        except OSError:
            raise LinkedPartsError(
                f"{path}: llvm-ar extracted no member {name} (#{ordinal})") from None


class _Members:
    """Member bytes by name, read when asked for. A name held by several
    members needs a Member, which says which of them."""

    def __init__(self, path):
        self._path = path

    def __getitem__(self, name):
        count = archive_names(self._path).count(name)
        if count == 0:
            raise KeyError(name)
        ordinal = getattr(name, "ordinal", 1 if count == 1 else None)
        if ordinal is None:
            raise LinkedPartsError(
                f"{self._path}: {count} members are named {name}; which one is not said")
        return member_bytes(self._path, str(name), ordinal)


def archive_members(path):
    """{member name: bytes} of an ar archive, read with llvm-ar."""
    return _Members(path)


def defined_symbols(data):
    """The symbols an object defines (llvm-nm --defined-only)."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "member.o")
        with open(path, "wb") as f:
            f.write(data)
        out, _ = _tool("llvm-nm", "--defined-only", "--just-symbol-name", path)
    return set(out.split())


def choose_member(path, name, symbols):
    """The member of that name that gave the link those symbols. Where
    several members share the name, the one that defines them all; none or
    several such is an error, since the map does not say which was used."""
    count = archive_names(path).count(name)
    if count == 0:
        raise LinkedPartsError(f"{path}: has no member {name}")
    if count == 1:
        return Member(name, 1)
    defining = [ordinal for ordinal in range(1, count + 1)
                if set(symbols) <= defined_symbols(member_bytes(path, name, ordinal))]
    if len(defining) != 1:
        raise LinkedPartsError(
            f"{path}: {count} members are named {name}, and {len(defining)} of them "
            f"define {', '.join(symbols)}: cannot tell which the link used")
    return Member(name, defining[0])


# llvm-dwarfdump's output: a heading per object (FILE: or ARCHIVE(MEMBER):),
# then for each unit its header line and its unit DIE's attributes.
_DUMP_HEADING = re.compile(r"^(?P<file>.+?)(?:\((?P<member>[^()]*)\))?:\tfile format \S+$")
_UNIT_HEADER = re.compile(r"^0x[0-9a-f]+: (?P<kind>[A-Za-z ]+) Unit: ")
_UNIT_DIE = re.compile(r"^0x[0-9a-f]+: (DW_TAG_\w+)$")
_ATTRIBUTE = re.compile(r"^\s+(DW_AT_\w+)\t\((.*)$")
_QUOTED = re.compile(r'"([^"\\]*)"\)')


def _dump_sources(what, dump):
    """The source file of each object in llvm-dwarfdump's output, in its
    order: [(member or None, source or None)]. None: no debug information;
    debug information it shows but not as a compile unit's name is an
    error."""
    objects = []
    unit = last = None
    for line in dump.splitlines():
        heading = _DUMP_HEADING.match(line)
        if heading:
            objects.append([heading.group("member"), None, 0])
            unit = None
            continue
        if not objects or not line.strip() or line == ".debug_info contents:":
            continue
        entry = objects[-1]
        header = _UNIT_HEADER.match(line)
        if header:
            entry[2] += 1
            unit = header.group("kind") if entry[2] == 1 else None
            continue
        if unit is None:
            continue
        die = _UNIT_DIE.match(line)
        if die:
            if unit != "Compile" or die.group(1) != "DW_TAG_compile_unit":
                raise LinkedPartsError(
                    f"{what}: debug information I cannot read: its first unit is "
                    f"a {unit} unit's {die.group(1)}")
            entry.append({})
            continue
        attribute = _ATTRIBUTE.match(line)
        if attribute and len(entry) == 4:
            entry[3][attribute.group(1)] = attribute.group(2)
            last = attribute.group(1)
            continue
        if line[:1].isspace() and len(entry) == 4 and entry[3]:
            entry[3][last] += "\n" + line.strip()    # a value of several lines
            continue
        raise LinkedPartsError(
            f"{what}: debug information I cannot read: {line.strip()}")
    out = []
    for member, _, units, *die in objects:
        label = f"{what}({member})" if member is not None else what
        if units and not die:
            raise LinkedPartsError(
                f"{label}: debug information I cannot read: a unit without its DIE")
        out.append((member, _source(label, die[0]) if die else None))
    return out


def _source(label, attributes):
    """The compile unit's source file, relative to its folder when it is
    inside it, as the compiler recorded it; None when it names none."""
    values = {}
    for key in ("DW_AT_name", "DW_AT_comp_dir"):
        if key not in attributes:
            continue
        quoted = _QUOTED.fullmatch(attributes[key])
        if not quoted:
            raise LinkedPartsError(
                f"{label}: debug information I cannot read: {key} ({attributes[key]})")
        values[key] = quoted.group(1)
    name, comp_dir = values.get("DW_AT_name"), values.get("DW_AT_comp_dir")
    if not name:
        return None
    if posixpath.isabs(name) and comp_dir and name.startswith(comp_dir.rstrip("/") + "/"):
        name = name[len(comp_dir.rstrip("/")) + 1:]
    return posixpath.normpath(name)


def _dwarfdump(path):
    """llvm-dwarfdump's compile units of an object or of every member of an
    archive. What it warns of is what it could not read."""
    out, warnings = _tool("llvm-dwarfdump", "--debug-info", "--recurse-depth=0", path)
    return out, warnings.strip()


@lru_cache(maxsize=None)
def _archive_sources(path):
    """[(member, source)] of every member, in the archive's order, or None
    when llvm-dwarfdump warned: the members asked for are then read alone,
    so that the warning is laid at the right one's door."""
    out, warnings = _dwarfdump(path)
    if warnings:
        return None
    sources = _dump_sources(path, out)
    if [member for member, _ in sources] != list(archive_names(path)):
        raise LinkedPartsError(
            f"{path}: llvm-dwarfdump's members are not llvm-ar's: cannot match them")
    return sources


def compile_unit_source(data, what="object"):
    """The source file named by the first compile unit of an object's
    DWARF, as its compiler recorded it, or None when it has no debug
    information. Debug information that cannot be read is an error."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "member.o")
        with open(path, "wb") as f:
            f.write(data)
        out, warnings = _dwarfdump(path)
    if warnings:
        raise LinkedPartsError(f"{what}: debug information I cannot read: {warnings}")
    sources = _dump_sources(what, out)
    if len(sources) != 1:
        raise LinkedPartsError(f"{what}: llvm-dwarfdump shows {len(sources)} objects, not one")
    return sources[0][1]


def member_source(path, member):
    """compile_unit_source of an archive's member (a Member)."""
    sources = _archive_sources(path)
    if sources is None:
        return compile_unit_source(member_bytes(path, member, member.ordinal),
                                   f"{path}({member})")
    same_name = [source for name, source in sources if name == member]
    return same_name[member.ordinal - 1]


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
    try:
        return _read_dep5(path, debian.copyright.Copyright(io.StringIO(text), strict=True))
    except debian.copyright.NotMachineReadableError:
        pass
    except debian.copyright.Error as error:
        raise LinkedPartsError(f"{path}: not a machine-readable file I can read: {error}") \
            from None
    gcc = _read_gcc_runtime(text)
    if gcc is None:
        raise LinkedPartsError(
            f"{path}: neither machine-readable nor GCC's: no licence found")
    return gcc


def _read_dep5(path, parsed):
    standalone = {paragraph.license.synopsis: paragraph.license.text
                  for paragraph in parsed.all_license_paragraphs()}
    stanzas = []
    for paragraph in parsed.all_files_paragraphs():
        licence = paragraph.license
        if licence is None:
            raise LinkedPartsError(f"{path}: Files: {paragraph.files[0]} has no License")
        # The statement as one holder a line, without the file's indentation.
        copyright_text = "\n".join(
            line.strip() for line in (paragraph.copyright or "").splitlines())
        stanzas.append(Stanza(tuple(paragraph.files), copyright_text.strip(),
                              licence.synopsis,
                              licence.text or standalone.get(licence.synopsis, "")))
    if not stanzas or stanzas[0].patterns != ("*",):
        raise LinkedPartsError(f"{path}: its first Files stanza is not Files: *")
    return Dep5(upstream_name=parsed.header.upstream_name or "", stanzas=tuple(stanzas))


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


def dep5_stanza(dep5, source):
    """The stanza for a source file: the last whose patterns match it, or
    `Files: *` when the member names no source file."""
    if source is None:
        return dep5.stanzas[0], "Files: * (the member names no source file)"
    chosen, pattern_used = dep5.stanzas[0], "*"
    for stanza in dep5.stanzas:
        for pattern in stanza.patterns:
            if debian.copyright.globs_to_re([pattern]).match(source):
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
            parts.append(_part(path, None, compile_unit_source(_read_bytes(path), path)))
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
        member = choose_member(path, obj, record.symbols[(library, obj)])
        parts.append(_part(path, member, member_source(path, member)))
    parts.sort(key=lambda p: (p.package, p.archive, p.member or ""))
    return parts


def _read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as error:
        raise LinkedPartsError(f"{path}: cannot read: {error.strerror}") from None


def _part(path, member, source):
    package = owning_package(path)
    version, architecture = package_version(package)
    copyright_file = copyright_path(package)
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
