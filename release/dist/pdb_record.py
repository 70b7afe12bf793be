"""What the linker wrote into the PDB of the link: every input it read, with
its full path (the module list), and the source files whose code is in
the image, with the checksums the compiler recorded (the line tables'
file list). Read with llvm-pdbutil's YAML dump:

    read(pdbutil, pdb) -> PdbRecord

The link map names an input only through the symbols it gave the image;
the module list names every object the linker took in, those that gave
none included.
"""

from dataclasses import dataclass

import yaml

from .. import tools
from .errors import LinkedPartsError

# The module lld adds for what it makes itself (thunks, import tables).
LINKER_MODULE = "* Linker *"


@dataclass(frozen=True)
class Module:
    name: str        # the archive member's name, or the object file's path
    obj_file: str    # the archive's path, or the object file's path

    @property
    def member(self):
        """The member's name when the module came from an archive."""
        return None if self.name == self.obj_file else self.name


@dataclass(frozen=True)
class SourceFile:
    path: str
    checksum_kind: str | None   # "SHA256", "MD5", ... or None
    checksum: str | None        # lowercase hex


@dataclass(frozen=True)
class PdbRecord:
    modules: tuple      # Modules, in the PDB's order, the linker's own left out
    sources: tuple      # SourceFiles, each once, in order of first mention


class _Loader(yaml.SafeLoader):
    """The dump tags each debug subsection (!FileChecksums, !Lines...); read
    as plain mappings, the tag without its "!" under "kind"."""


def _tagged(loader, tag, node):
    value = loader.construct_mapping(node, deep=True) if isinstance(
        node, yaml.MappingNode) else loader.construct_object(node, deep=True)
    return {"kind": tag, "value": value}


_Loader.add_multi_constructor("!", _tagged)


def read(pdbutil, pdb):
    command = [pdbutil, "pdb2yaml", "-no-file-headers", "-modules", "-module-files",
               "-subsections=fc", pdb]
    try:
        result = tools.run(command)
    except tools.ToolProblem as problem:
        raise LinkedPartsError(str(problem)) from None
    if result.returncode != 0:
        raise LinkedPartsError(f"{' '.join(command)}: exit status {result.returncode}: "
                               f"{result.stderr.strip()}")
    try:
        dump = yaml.load(result.stdout, Loader=_Loader)  # noqa: S506 (a safe loader)
        entries = dump["DbiStream"]["Modules"]
        modules, sources = [], {}
        for entry in entries:
            name, obj_file = entry["Module"], entry["ObjFile"]
            if not isinstance(name, str) or not isinstance(obj_file, str):
                raise TypeError("a module's name or object file is not text")
            checksums = {}
            for subsection in entry.get("Subsections") or ():
                if subsection["kind"] == "FileChecksums":
                    for item in subsection["value"]["Checksums"]:
                        checksums[item["FileName"]] = (item["Kind"], item["Checksum"])
            for path in entry.get("SourceFiles") or ():
                kind, checksum = checksums.get(path, (None, None))
                if kind in (None, "None") or not checksum:
                    kind = checksum = None
                sources.setdefault(path, SourceFile(path, kind, checksum and checksum.lower()))
            if name != LINKER_MODULE:
                modules.append(Module(name, obj_file))
    except (yaml.YAMLError, KeyError, TypeError, AttributeError) as error:
        raise LinkedPartsError(
            f"{pdb}: llvm-pdbutil's dump of its modules is not what I can read: {error}") \
            from None
    if not modules:
        raise LinkedPartsError(f"{pdb}: the PDB lists no modules")
    return PdbRecord(modules=tuple(modules), sources=tuple(sources.values()))
