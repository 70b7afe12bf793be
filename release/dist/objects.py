"""Archives and objects, read with the LLVM tools (llvm-ar, llvm-nm,
llvm-dwarfdump) of the release cmake/llvm.cmake names: members and their
bytes, the symbols an object defines, and the source file its debug
information names. Where an archive holds several members of one name, the
member is the one that defines the symbols asked for. A member without
debug information (import stubs, assembler) names no source; debug
information that cannot be read is an error.
"""

import os
import posixpath
import re
import shutil
import tempfile
from functools import lru_cache

from .. import tools
from .errors import LinkedPartsError


_LLVM_CMAKE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "cmake", "llvm.cmake")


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
        raise LinkedPartsError(tools.missing(program, f"llvm-{found.group(1)}"))
    return path


def _tool(name, *arguments, cwd=None, text=True):
    """A tool's standard output and error; its failure is an error here."""
    command = [llvm_tool(name), *arguments]
    try:
        result = tools.run(command, cwd=cwd, text=text)
    except tools.ToolProblem as problem:
        raise LinkedPartsError(str(problem)) from None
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


def members_bytes(path, members):
    """{(name, ordinal): bytes} of several Members of an archive: those that
    are the only member of their name extracted by one llvm-ar run, the
    others one at a time, by their ordinal."""
    names = archive_names(path)
    single = [str(m) for m in members if names.count(str(m)) == 1]
    out = {(str(m), m.ordinal): member_bytes(path, str(m), m.ordinal)
           for m in members if names.count(str(m)) != 1}
    if not single:
        return out
    with tempfile.TemporaryDirectory() as folder:
        _tool("llvm-ar", "x", os.path.abspath(path), *single, cwd=folder)
        for name in single:
            try:
                with open(os.path.join(folder, os.path.basename(name)), "rb") as f:
                    out[(name, 1)] = f.read()
            except OSError:
                raise LinkedPartsError(f"{path}: llvm-ar extracted no member {name}") from None
    return out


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
