"""The release's SBOMs (CycloneDX and SPDX, both written from one inventory)
and third-party notices, from one reading of the parts built into the exe:

    python3 -m release.dist.records BUILD --exe EXE
        [--commit SHA --commit-time SECONDS [--vcs-url URL]]
        [--sbom FILE] [--spdx FILE] [--notices FILE]
        [--map MAP [--pdb PDB | --no-pdb]] [--build-dir DIR]

BUILD is the Windows build: its tools.env names the link map, the PDB, the
library search path and the tools; its product-identity.env the name,
version and maker. EXE is the file released, signed or not (when signed,
osslsigncode is named among the tools). --commit names the commit it was
built from, --commit-time that commit's time (the documents' time stamp)
and --vcs-url the repository's public URL; none for an archive of
uncommitted changes,
whose time stamp is then the time of the run. --map reads another map
than the build's, and then no PDB unless --pdb names one; --build-dir is
where the product's own objects are. Writes what is asked for; on a
fault, one line saying why, and exit status 1.
"""

import argparse
import os
import shutil
import sys

from . import cyclonedx, debian_packages, linkmap, notices, parts, pdb_record, sbom, spdx
from .. import build_env, inventory, layout, pe_pdb, tools
from .errors import LinkedPartsError

# The build's tools the SBOM names, by their role.
TOOL_KEYS = (("compiler", "OMBRIX_CXX_COMPILER"), ("linker", "OMBRIX_LINKER"),
             ("resource-compiler", "OMBRIX_RC_COMPILER"), ("objcopy", "OMBRIX_OBJCOPY"))
# What signs the exe, as release/dist/dist.sh runs it.
SIGNER = tools.SIGNER
SIGNER_ROLE = inventory.SIGNER_ROLE


def _arguments(argv):
    parser = argparse.ArgumentParser(prog="records", description=__doc__.split("\n")[0])
    parser.add_argument("build", metavar="BUILD")
    parser.add_argument("--exe", required=True)
    parser.add_argument("--commit")
    parser.add_argument("--commit-time", type=int)
    parser.add_argument("--vcs-url")
    parser.add_argument("--sbom")
    parser.add_argument("--spdx")
    parser.add_argument("--notices")
    parser.add_argument("--map")
    parser.add_argument("--pdb")
    parser.add_argument("--no-pdb", action="store_true")
    parser.add_argument("--build-dir")
    args = parser.parse_args(argv[1:])
    if not (args.sbom or args.spdx or args.notices):
        parser.error("nothing asked for: --sbom FILE, --spdx FILE, --notices FILE")
    if bool(args.commit) != (args.commit_time is not None):
        parser.error("--commit and --commit-time go together")
    if args.vcs_url and not args.commit:
        parser.error("--vcs-url goes with --commit")
    if args.pdb and args.no_pdb:
        parser.error("--pdb or --no-pdb, not both")
    return args


def _exe_facts(exe):
    """What the exe asks of Windows, and whether it is signed."""
    with open(exe, "rb") as f:
        data = f.read()
    try:
        return pe_pdb.platform(data), pe_pdb.is_signed(data)
    except ValueError as error:
        raise sbom.SbomError(f"{exe}: {error}") from None


def _tools(tool, signed, distribution):
    tools = [sbom.tool(role, tool(key), distribution) for role, key in TOOL_KEYS]
    if signed:
        signer = shutil.which(SIGNER)
        if signer is None:
            raise sbom.SbomError(f"the exe is signed, but {SIGNER} is not on PATH")
        tools.append(sbom.tool(SIGNER_ROLE, signer, distribution))
    return tools




def _read_back(made, writer, reader):
    """The inventory as the writer writes it, once read back as verify reads
    it and found to state all it holds: no SBOM is written that verify
    would refuse or read otherwise."""
    data = inventory.canonical(writer.document(made))
    try:
        stated = reader(data)
    except inventory.InventoryError as error:
        raise sbom.SbomError(f"{writer.__name__}: what it writes cannot be read back: "
                             f"{error}") from None
    if stated != made.listing():
        raise sbom.SbomError(f"{writer.__name__}: what it writes reads back as another "
                             f"inventory")
    return data


def main(argv):
    args = _arguments(argv)
    try:
        values = build_env.tools(args.build)

        def tool(key):
            return build_env.value(values, key, build_env.TOOLS)

        identity = build_env.identity(args.build)

        def identity_value(key):
            return build_env.value(identity, key, build_env.IDENTITY)

        product = sbom.ProductIdentity(name=layout.PRODUCT, version=identity_value("OMBRIX_VERSION"),
                               company=identity_value("OMBRIX_COMPANY_NAME"),
                               copyright=identity_value("OMBRIX_COPYRIGHT"))
        # The build's own link: its map and its PDB. Another map: only the
        # PDB named with it.
        pdb_path = None if args.no_pdb else args.pdb or (None if args.map else tool("OMBRIX_PDB"))
        pdb = pdb_record.read(tool("OMBRIX_PDBUTIL"), pdb_path) if pdb_path else None
        source_path = tool("OMBRIX_PDB_SOURCE_PATH")
        # Every file whose package is looked up, asked about at once.
        files = [tool(key) for _, key in TOOL_KEYS] + [shutil.which(SIGNER) or ""]
        if pdb is not None:
            files += [entry.obj_file for entry in pdb.modules]
            files += [source.path for source in pdb.sources]
        debian_packages.ask_owners([path for path in files if os.path.isabs(path)])
        linked = parts.linked_parts(args.map or tool("OMBRIX_LINK_MAP"),
                                    linkmap.split_dirs(tool("OMBRIX_LINK_LIBRARY_DIRS")),
                                    args.build_dir, pdb, source_path)
        headers = [] if pdb is None else parts.inlined_headers(
            pdb, source_path, linkmap.split_dirs(tool("OMBRIX_STDLIBXX_INCLUDE_DIRS")))
        outputs = []
        if args.sbom or args.spdx:
            distribution = debian_packages.distribution()
            build = sbom.Build(commit=args.commit, time=args.commit_time,
                               source_url=args.vcs_url, distribution=distribution)
            platform, signed = _exe_facts(args.exe)
            made = sbom.make_inventory(linked, headers, args.exe, product,
                                       _tools(tool, signed, distribution), build, platform)
            for path, writer, reader in ((args.sbom, cyclonedx, inventory.read_cyclonedx),
                                         (args.spdx, spdx, inventory.read_spdx)):
                if path:
                    outputs.append((path, _read_back(made, writer, reader)))
        if args.notices:
            outputs.append((args.notices, notices.make_notices(
                linked, headers, product.name, product.version).encode()))
        for path, data in outputs:
            with open(path, "wb") as file:
                file.write(data)
    except (build_env.BuildEnvError, LinkedPartsError, sbom.SbomError) as error:
        print(f"records: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"records: {error.filename}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
