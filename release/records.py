"""The release's SBOM and third-party notices, from one reading of the
parts linked into the exe:

    python3 -m release.records BUILD --exe EXE [--commit SHA]
        [--sbom FILE] [--notices FILE] [--map MAP] [--build-dir DIR]

BUILD is the Windows build: its tools.env names the link map, the library
search path and the tools; its product-identity.env the name and version.
EXE is the file released, signed or not. --commit names the commit it was
built from (none for an archive of uncommitted changes). --map and
--build-dir read another map than the build's. Writes what is asked for;
on a fault, one line saying why, and exit status 1.
"""

import argparse
import json
import sys

from . import build_env, layout, linkmap, notices, parts, sbom
from .errors import LinkedPartsError


def main(argv):
    parser = argparse.ArgumentParser(prog="records",
                                     description=__doc__.split("\n")[0])
    parser.add_argument("build", metavar="BUILD")
    parser.add_argument("--exe", required=True)
    parser.add_argument("--commit")
    parser.add_argument("--sbom")
    parser.add_argument("--notices")
    parser.add_argument("--map")
    parser.add_argument("--build-dir")
    args = parser.parse_args(argv[1:])
    if not (args.sbom or args.notices):
        parser.error("nothing asked for: --sbom FILE, --notices FILE or both")
    try:
        values = build_env.tools(args.build)

        def tool(key):
            return build_env.value(values, key, build_env.TOOLS)

        version = build_env.value(build_env.identity(args.build), "OMBRIX_VERSION",
                                  build_env.IDENTITY)
        linked = parts.linked_parts(args.map or tool("OMBRIX_LINK_MAP"),
                                    linkmap.split_dirs(tool("OMBRIX_LINK_LIBRARY_DIRS")),
                                    args.build_dir)
        outputs = []
        if args.sbom:
            document = sbom.make_document(
                linked, args.exe, layout.PRODUCT, version,
                [sbom.tool_component(role, tool(key)) for role, key in (
                    ("compiler", "OMBRIX_CXX_COMPILER"),
                    ("linker", "OMBRIX_LINKER"),
                    ("resource-compiler", "OMBRIX_RC_COMPILER"))],
                args.commit)
            outputs.append((args.sbom, json.dumps(document, indent=2,
                                                  ensure_ascii=False) + "\n"))
        if args.notices:
            outputs.append((args.notices,
                            notices.make_notices(linked, layout.PRODUCT, version)))
        for path, text in outputs:
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
    except (build_env.BuildEnvError, LinkedPartsError, sbom.SbomError) as error:
        print(f"records: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"records: {error.filename}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
