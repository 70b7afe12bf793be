"""The third-party parts built into an executable: each input of the link
(lld's link map, and the PDB's module list), read as an object (objects),
with the Debian package it came from and its licence (debian), and the
headers whose code the compiler inlined (the PDB's source files).

    python3 -m release.dist.parts MAP --lib-dirs DIR[:DIR...] [--build-dir DIR] [--json]

prints the map's parts, one a line, for debugging. Objects that are not
found along the library search path but in the build folder (default: the
map's folder) are the product's own and are left out, as are the linker's
own symbols. The map names an input only through the symbols it gave the
image. Inputs that gave none are not in it, though they may add bytes:
here mingw-w64's crtbegin.o and crtend.o, and libgcc's _ctors.o and
libmingw32's pseudo-reloc-list.o, whose symbols lld defines itself, each
leave GCC's 32-byte identification string (.rdata$zzz) and at most 32 zero
bytes. The PDB's module list names them, and every other input, by its
full path; given it, linked_parts takes those in too.
"""

import argparse
import hashlib
import json
import os
import sys
from dataclasses import asdict, dataclass

from . import debian_packages as debian, linkmap, objects
from .debian_packages import Licence
from .errors import LinkedPartsError

__all__ = ["Licence", "LinkedPartsError", "Part", "linked_parts"]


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
    licence_text: str     # the licence's terms as the copyright file gives them

    @property
    def name(self):
        """archive(member), or the object file's path."""
        return f"{self.archive}({self.member})" if self.member else self.archive


def linked_parts(map_path, lib_dirs, build_dir=None, pdb=None, source_path=None):
    """Every third-party part the map records, as Parts, sorted by package,
    archive and member; with pdb (a pdb_record.PdbRecord of the same link)
    also the inputs that only its module list names. Modules under
    source_path (where the PDB places the checkout) are the product's own."""
    try:
        with open(map_path, encoding="utf-8") as f:
            record = linkmap.read_map(f.read())
    except OSError as error:
        raise LinkedPartsError(f"{map_path}: cannot read: {error.strerror}") from None
    if build_dir is None:
        build_dir = os.path.dirname(os.path.abspath(map_path))
    parts = []
    for library, obj in record.entries:
        if library is None:
            if linkmap.is_lto_output(obj, record.image):
                continue
            path = linkmap.find(obj, lib_dirs)
            if path is None:
                if linkmap.find_in_tree(obj, build_dir):
                    continue                        # the product's own object
                raise LinkedPartsError(
                    f"{obj}: not in the library folders nor in {build_dir}")
            parts.append(_object_part(path))
            continue
        path = None
        for extension in (".a", ".lib"):
            path = linkmap.find(library + extension, lib_dirs)
            if path:
                break
        if path is None:
            if (linkmap.find_in_tree(library + ".a", build_dir)
                    or linkmap.find_in_tree(library + ".lib", build_dir)):
                continue                            # the product's own archive
            raise LinkedPartsError(
                f"{library}: no {library}.a in the library folders "
                f"({':'.join(lib_dirs)}) nor in {build_dir}")
        member = objects.choose_member(path, obj, record.symbols[(library, obj)])
        parts.append(_part(path, member, objects.member_source(path, member)))
    if pdb is not None:
        parts += _unmapped_modules(parts, pdb, source_path)
    parts.sort(key=lambda p: (p.package, p.archive, p.member or ""))
    return parts


def _object_part(path):
    return _part(path, None, objects.compile_unit_source(read_bytes(path), path))


def is_product_path(path, source_path):
    """Whether the PDB names a file of the checkout: it places those under
    source_path, a Windows path."""
    prefix = source_path.replace("\\", "/").rstrip("/") + "/"
    return path.replace("\\", "/").startswith(prefix)


def _unmapped_modules(mapped, pdb, source_path):
    """Parts for the modules the map does not name. Every part the map
    names must be a module: a PDB of another link is refused."""
    mapped_keys = {(p.archive, str(p.member) if p.member else None) for p in mapped}
    module_keys = {(m.obj_file, m.member) for m in pdb.modules}
    missing = sorted(f"{a}({m})" if m else a for a, m in mapped_keys - module_keys)
    if missing:
        raise LinkedPartsError(
            f"the PDB's modules lack what the map names ({', '.join(missing[:5])}): "
            f"the PDB is not of this link")
    parts = []
    for module in pdb.modules:
        if (module.obj_file, module.member) in mapped_keys:
            continue
        if source_path and is_product_path(module.obj_file, source_path):
            continue                                # the product's own
        if not os.path.isabs(module.obj_file) or not os.path.isfile(module.obj_file):
            raise LinkedPartsError(
                f"{module.obj_file}: a module of the PDB that is not a file here "
                f"nor under the checkout's {source_path}")
        if module.member is None:
            parts.append(_object_part(module.obj_file))
            continue
        # No symbol of its in the map to tell same-named members apart.
        member = objects.choose_member(module.obj_file, module.member, ())
        parts.append(_part(module.obj_file, member,
                           objects.member_source(module.obj_file, member)))
    return parts


def inlined_headers(pdb, source_path, stdlib_dirs):
    """The third-party source files whose code is in the image, as Parts:
    the headers the PDB's line tables name that are not the checkout's.
    Only libstdc++'s (under stdlib_dirs) are known; any other is an error.
    A file whose checksum in the PDB is not that of the installed file is
    refused: it changed since the build."""
    headers = []
    for source in pdb.sources:
        if is_product_path(source.path, source_path):
            continue
        path = source.path
        folder = next((d for d in stdlib_dirs
                       if path.startswith(d.rstrip("/") + "/")), None)
        if folder is None:
            raise LinkedPartsError(
                f"{path}: code from a file neither the checkout's nor a libstdc++ "
                f"header ({':'.join(stdlib_dirs)})")
        data = read_bytes(path)
        if source.checksum_kind == "SHA256" and \
                hashlib.sha256(data).hexdigest() != source.checksum:
            raise LinkedPartsError(
                f"{path}: not the file the exe was compiled with (its SHA-256 "
                f"is not the PDB's {source.checksum})")
        headers.append(_header_part(path, os.path.relpath(path, folder)))
    headers.sort(key=lambda p: p.archive)
    return headers


def _header_part(path, name):
    package = debian.owning_package(path)
    version, architecture = debian.package_version(package)
    copyright_file = debian.copyright_path(package)
    licensing = debian.read_copyright(copyright_file)
    library = (debian.gcc_library(licensing, "libstdc++.a")
               if isinstance(licensing, debian.GccRuntime) else None)
    if library is None:
        raise LinkedPartsError(
            f"{path}: {copyright_file} names no licence for libstdc++")
    return Part(archive=path, member=None, package=package, version=version,
                architecture=architecture, source=name, licence=licensing.licence,
                copyright=licensing.copyright,
                copyright_file=os.path.realpath(copyright_file),
                stanza=f"runtime library {library}, its headers", licence_text="")


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as error:
        raise LinkedPartsError(f"{path}: cannot read: {error.strerror}") from None


def _part(path, member, source):
    package = debian.owning_package(path)
    version, architecture = debian.package_version(package)
    copyright_file = debian.copyright_path(package)
    licensing = debian.read_copyright(copyright_file)
    if isinstance(licensing, debian.Dep5):
        stanza, basis = debian.dep5_stanza(licensing, source)
        licence = debian.dep5_licence(stanza.licence_name)
        copyright_text = stanza.copyright
        licence_text = stanza.licence_text
    else:
        library = debian.gcc_library(licensing, path)
        if library is None:
            raise LinkedPartsError(
                f"{path}: {copyright_file} names no licence for this library")
        licence = licensing.licence
        copyright_text = licensing.copyright
        basis = f"runtime library {library}"
        licence_text = ""                       # an SPDX expression names it
    return Part(archive=path, member=member, package=package, version=version,
                architecture=architecture, source=source, licence=licence,
                copyright=copyright_text,
                copyright_file=os.path.realpath(copyright_file), stanza=basis,
                licence_text=licence_text)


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
        parts = linked_parts(args.map, linkmap.split_dirs(args.lib_dirs), args.build_dir)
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
