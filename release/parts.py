"""The third-party parts statically linked into an executable: each input
that lld's link map names (linkmap), read as an object (objects), with the
Debian package it came from and its licence (debian).

    python3 -m release.parts MAP --lib-dirs DIR[:DIR...] [--build-dir DIR] [--json]

prints them, one a line, for debugging. Objects that are not found along
the library search path but in the build folder (default: the map's
folder) are the product's own and are left out, as are the linker's own
symbols. The map names an input only through the symbols it gave the
image. Inputs that gave none are not in it, though they may add bytes:
here mingw-w64's crtbegin.o and crtend.o, and libgcc's _ctors.o and
libmingw32's pseudo-reloc-list.o, whose symbols lld defines itself, each
leave GCC's 32-byte identification string (.rdata$zzz) and at most 32 zero
bytes.
"""

import argparse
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

    @property
    def name(self):
        """archive(member), or the object file's path."""
        return f"{self.archive}({self.member})" if self.member else self.archive


def linked_parts(map_path, lib_dirs, build_dir=None):
    """Every third-party part the map records, as Parts, sorted by package,
    archive and member."""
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
            parts.append(_part(path, None, objects.compile_unit_source(_read_bytes(path), path)))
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
    parts.sort(key=lambda p: (p.package, p.archive, p.member or ""))
    return parts


def _read_bytes(path):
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
    else:
        library = debian.gcc_library(licensing, path)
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
