"""The release's SBOM and third-party notices, made by release.records from
the build's own link map and exe, as dist makes them, and the parts read
from a small fixture map.

Usage: release_cases.py BUILD-DIR EXE [CASE...]   (CTest runs them all)

BUILD-DIR is the Windows build: its tools.env names the map, the library
search path and the tools; EXE is the executable built there. Runs the
cases named, or all, and prints "PASS <case>" or "FAIL <case>: <reason>"
for each; exits 0 when all passed.

What is expected is written here: the Debian packages linked and their
licences. Their versions are what dpkg-query says now.
"""

import contextlib
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import uuid
from urllib.parse import unquote

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
from cases import EXPECTED, Failure, expect, run as run_cases  # noqa: E402
from release import build_env, debian_packages, linkmap, notices, objects  # noqa: E402
from release import parts as release_parts  # noqa: E402
from release.errors import LinkedPartsError  # noqa: E402

# -B: no __pycache__ in the checkout; -P: modules from PYTHONPATH only.
PYTHON = ["/usr/bin/python3", "-B", "-P"]
VALIDATOR = os.path.join(ROOT, "release", "sbom_validator", "validate.mjs")
FIXTURE_MAP = os.path.join(HERE, "fixture.map")
VERSION = EXPECTED["version"]
NAME = "ombrix_vpn_service"

MINGW = "mingw-w64-x86-64-dev"
LIBGCC = "gcc-mingw-w64-x86-64-win32"
# The packages the exe is linked with, and the licences of what is linked
# from each, as CycloneDX writes them.
EXPECTED_LICENCES = {
    MINGW: {("id", "ZPL-2.1"), ("name", "public-domain")},
    LIBGCC: {("expression", "GPL-3.0-or-later WITH GCC-exception-3.1")},
}
# What the map names that is the product's own, or the linker's.
PRODUCT_ORIGINS = {"<linker-defined>", "ombrix_vpn_service.exe.lto.obj",
                   "ombrix_vpn_service.rc.res"}


TOOLS = {}
BUILD = EXE = None


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=False,
                          stdin=subprocess.DEVNULL, **kwargs)


def dpkg_version(package):
    result = run(["dpkg-query", "-W", "-f=${Version}", package])
    if result.returncode != 0:
        raise Failure(f"dpkg-query -W {package}: {result.stderr.strip()}")
    return result.stdout


def records(folder, what, map_path=None, exe=None, build_dir=None):
    """Writes the SBOM ("sbom") or the notices ("notices") into folder, as
    dist does; returns its path."""
    output = os.path.join(folder, {"sbom": f"{NAME}.cdx.json",
                                   "notices": "THIRD-PARTY-NOTICES.txt"}[what])
    command = [*PYTHON, "-m", "release.records", BUILD, "--exe", exe or EXE,
               f"--{what}", output]
    if map_path:
        command += ["--map", map_path]
    if build_dir:
        command += ["--build-dir", build_dir]
    result = run(command)
    if result.returncode != 0:
        raise Failure(f"records: exit status {result.returncode}: {result.stderr.strip()}")
    return output


def sbom(folder, map_path=None, exe=None, build_dir=None):
    return records(folder, "sbom", map_path, exe, build_dir)


def notices_file(folder):
    with open(records(folder, "notices"), encoding="utf-8") as f:
        return f.read()


# The SBOM and notices of the build, made once and shared by the cases that
# only read them.
# The cases run side by side: the first to ask makes each, the others wait.
_SCRATCH = tempfile.TemporaryDirectory()
_MADE = {}
_MAKING = threading.Lock()


def _made(what, make):
    with _MAKING:
        if what not in _MADE:
            _MADE[what] = make(_SCRATCH.name)
        return _MADE[what]


def build_sbom():
    return _made("sbom", sbom)


def build_notices():
    return _made("notices", notices_file)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def validate(path):
    node = shutil.which("node")
    if node is None:
        raise Failure("node not found on PATH")
    if not os.path.isdir(os.path.join(os.path.dirname(VALIDATOR), "node_modules")):
        raise Failure("the validator is not installed: run scripts/ensure-npm-deps.sh")
    return run([node, VALIDATOR, path])


def package_of(component):
    for prop in component.get("properties", []):
        if prop["name"] == "ombrix:debian-package":
            return prop["value"]
    raise Failure(f"{component['name']}: names no Debian package")


def licences_of(component):
    out = set()
    for choice in component.get("licenses", []):
        if "expression" in choice:
            out.add(("expression", choice["expression"]))
        else:
            out.update(choice["license"].items())
    return out


def map_origins(path):
    """The last column of the map's symbol lines, read here on its own."""
    origins = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            # section:offset, name, address, origin: not the section list's
            # section:offset, length, name, class.
            if (re.fullmatch(r"[0-9a-f]{4}:[0-9a-f]{8}", fields[0] if fields else "")
                    and len(fields) >= 4 and re.fullmatch(r"[0-9a-f]{16}", fields[-2])):
                origins.add(fields[-1])
    return origins


def sbom_members(document):
    """lib:member or object, as the map names them, of every part listed."""
    out = set()
    for component in document["components"]:
        nested = component.get("components")
        if nested is None:
            out.add(component["name"])
            continue
        library = component["name"].rsplit(".", 1)[0]
        out.update(f"{library}:{member['name']}" for member in nested)
    return out


# --- The SBOM of the build's exe --------------------------------------------

def case_sbom_valid():
    result = validate(build_sbom())
    if result.returncode != 0:
        raise Failure(f"the validator refused it: {result.stderr.strip()}")


def case_sbom_validator_rejects():
    # The validator does refuse what is wrong: an SBOM with a licence id
    # SPDX does not have.
    with tempfile.TemporaryDirectory() as folder:
        document = load(build_sbom())
        document["components"][0]["licenses"] = [{"license": {"id": "Not-A-Licence"}}]
        path = os.path.join(folder, "wrong.cdx.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(document, f)
        result = validate(path)
        expect("validator's exit status on a wrong licence id", result.returncode, 1)


def case_sbom_packages():
    document = load(build_sbom())
    found = {}
    for component in document["components"]:
        package = package_of(component)
        version = dpkg_version(package)
        expect(f"{component['name']}: version", component["version"], version)
        purl = component["purl"]
        prefix = f"pkg:deb/debian/{package}@"
        if not purl.startswith(prefix):
            raise Failure(f"{component['name']}: purl {purl} is not of {package}")
        expect(f"{component['name']}: version in purl",
               unquote(purl[len(prefix):].split("?")[0]), version)
        found.setdefault(package, set()).update(licences_of(component))
        for member in component.get("components", []):
            if not licences_of(member) <= licences_of(component):
                raise Failure(f"{member['name']}: a licence its archive does not list")
    expect("packages and their licences", found, EXPECTED_LICENCES)


def case_sbom_product():
    document = load(build_sbom())
    product = document["metadata"]["component"]
    expect("type", product["type"], "application")
    expect("name", product["name"], NAME)
    expect("version", product["version"], VERSION)
    with open(EXE, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    expect("hashes", product["hashes"], [{"alg": "SHA-256", "content": digest}])


def case_sbom_tools():
    document = load(build_sbom())
    tools = {}
    for tool in document["metadata"]["tools"]["components"]:
        roles = [p["value"] for p in tool["properties"] if p["name"] == "ombrix:role"]
        tools[roles[0]] = tool
    expect("tools", sorted(tools), ["compiler", "linker", "resource-compiler"])
    for role, key in (("compiler", "OMBRIX_CXX_COMPILER"), ("linker", "OMBRIX_LINKER"),
                      ("resource-compiler", "OMBRIX_RC_COMPILER")):
        tool = tools[role]
        expect(f"{role}: name", tool["name"], os.path.basename(TOOLS[key]))
        said = run([TOOLS[key], "--version"]).stdout
        if not re.search(rf"\b{re.escape(tool['version'])}\b", said):
            raise Failure(f"{role}: version {tool['version']} is not in what "
                          f"{TOOLS[key]} --version says")


def case_sbom_members_from_map():
    # Every origin the map names, other than the product's own, is listed.
    document = load(build_sbom())
    expect("parts listed", sbom_members(document),
           map_origins(TOOLS["OMBRIX_LINK_MAP"]) - PRODUCT_ORIGINS)


def case_sbom_deterministic():
    with tempfile.TemporaryDirectory() as folder:
        with open(build_sbom(), "rb") as a, open(sbom(folder), "rb") as b:
            first, second = a.read(), b.read()
    if first != second:
        raise Failure("two runs wrote different bytes")
    document = json.loads(first)
    if "timestamp" in document["metadata"]:
        raise Failure("the metadata has a time stamp")
    serial = document["serialNumber"]
    if not serial.startswith("urn:uuid:") or uuid.UUID(serial[9:]).version != 5:
        raise Failure(f"serial number {serial} is not a name-based UUID")


# --- The notices ------------------------------------------------------------

ZPL_TERMS = [
    "2009-2016 the mingw-w64 project",
    "2. Redistributions in binary form must reproduce the accompanying",
    "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS ``AS IS'' AND ANY",
]
GCC_EXCEPTION = [
    "GCC RUNTIME LIBRARY EXCEPTION",
    "Version 3.1, 31 March 2009",
    "1. Grant of Additional Permission.",
    "2. No Weakening of GCC Copyleft.",
    "requirements of the license of GCC.",
]


def case_licences_debian_to_spdx():
    # Debian's short names through the table, checked and combined by
    # license-expression; what SPDX has no name for keeps Debian's.
    for short_name, spdx in [("GPL-3+", "GPL-3.0-or-later"),
                             ("GPL-2+ or Expat", "GPL-2.0-or-later OR MIT"),
                             ("ZPL-2.1 and BSD-3-clause", "ZPL-2.1 AND BSD-3-Clause"),
                             ("public-domain", None)]:
        expect(short_name, debian_packages.dep5_licence(short_name).spdx, spdx)
    for text in ("GPL-3+", "GPL-3.0-or-later WITH MIT", "Lucent"):
        try:
            debian_packages.spdx_expression(text)
        except LinkedPartsError as error:
            if "not an SPDX expression" not in str(error):
                raise
        else:
            raise Failure(f"{text!r} accepted as an SPDX expression")


def case_notices_zpl():
    text = build_notices()
    for line in ZPL_TERMS:
        if line not in text:
            raise Failure(f"the ZPL-2.1 terms lack {line!r}")
    heading = f"Debian package {MINGW}, version {dpkg_version(MINGW)}"
    if heading not in text:
        raise Failure(f"no {heading!r}")


def case_notices_gcc_exception():
    text = build_notices()
    for line in GCC_EXCEPTION:
        if line not in text:
            raise Failure(f"the GCC Runtime Library Exception lacks {line!r}")
    for line in (f"Debian package {LIBGCC}, version {dpkg_version(LIBGCC)}",
                 "GPL-3.0-or-later WITH GCC-exception-3.1"):
        if line not in text:
            raise Failure(f"no {line!r}")
    # Only the exception: the copyright file's next heading stays out.
    if "libquadmath" in text:
        raise Failure("more of the copyright file than the exception")


def case_notices_without_exception_text():
    # Where the copyright file names the exception without its text, the
    # notices say so rather than reproduce one.
    path = debian_packages.copyright_path(LIBGCC)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    cut = text.index("GCC RUNTIME LIBRARY EXCEPTION")
    runtime = debian_packages._read_gcc_runtime(text[:cut])
    if runtime is None:
        raise Failure("the runtime libraries' paragraph was not found")
    parts = [p for p in release_parts.linked_parts(
        TOOLS["OMBRIX_LINK_MAP"], linkmap.split_dirs(TOOLS["OMBRIX_LINK_LIBRARY_DIRS"]))
        if p.package == LIBGCC]
    section = " ".join(" ".join(notices._gcc_section(1, parts, runtime)).split())
    if "does not include its text" not in section or "No Weakening" in section:
        raise Failure(f"not said plainly: {section}")


def case_notices_deterministic():
    with tempfile.TemporaryDirectory() as folder:
        if build_notices() != notices_file(folder):
            raise Failure("two runs wrote different text")


# --- The parts, from a fixture map -----------------------------------------

# The fixture's third-party lines: (archive's file name, member, package,
# licence), and the product's own (the LTO object, the resource object and
# a symbol of the linker's), which are not parts.
FIXTURE_PARTS = [
    ("libgcc.a", "_chkstk_ms.o", LIBGCC, "GPL-3.0-or-later WITH GCC-exception-3.1"),
    ("crt2.o", None, MINGW, "public-domain"),
    ("libkernel32.a", "libkernel32s00365.o", MINGW, "ZPL-2.1"),
    ("libkernel32.a", "libkernel32s00742.o", MINGW, "ZPL-2.1"),
    ("libmingw32.a", "lib64_libmingw32_a-gccmain.o", MINGW, "public-domain"),
]
# A member of another stanza: gdtoa/qnan.c has one of its own after the
# one for gdtoa/*, and the last that matches applies.
ADDED_LINE = (" 0001:00001100       __QNAN                     0000000140002100"
              "     libmingwex:lib64_libmingwex_a-qnan.o\n")
ADDED_PART = ("libmingwex.a", "lib64_libmingwex_a-qnan.o", MINGW, "David-Gay")


@contextlib.contextmanager
def fixture_build():
    """A build folder holding the product's resource object, as a real one
    does; removed afterwards."""
    with tempfile.TemporaryDirectory() as folder:
        os.makedirs(os.path.join(folder, "src"))
        open(os.path.join(folder, "src", "ombrix_vpn_service.rc.res"), "wb").close()
        yield folder


def parts_of(map_path, build_dir):
    parts = release_parts.linked_parts(
        map_path, linkmap.split_dirs(TOOLS["OMBRIX_LINK_LIBRARY_DIRS"]), build_dir)
    return [(os.path.basename(p.archive), p.member, p.package,
             p.licence.spdx or p.licence.debian) for p in parts]


def with_line(line):
    """The fixture with one more symbol line in its public symbols."""
    with open(FIXTURE_MAP, encoding="utf-8") as f:
        text = f.read()
    at = text.index("\n entry point at")
    return text[:at] + "\n" + line.rstrip("\n") + text[at:]


def case_parts_fixture():
    with fixture_build() as build:
        expect("parts", parts_of(FIXTURE_MAP, build), FIXTURE_PARTS)


def case_parts_added_member():
    with fixture_build() as build:
        map_path = os.path.join(build, "more.map")
        with open(map_path, "w", encoding="utf-8") as f:
            f.write(with_line(ADDED_LINE))
        expect("parts", parts_of(map_path, build),
               sorted(FIXTURE_PARTS + [ADDED_PART], key=lambda p: (p[2], p[0], p[1] or "")))
        document = load(sbom(build, map_path=map_path, exe=map_path, build_dir=build))
        expect("listed in the SBOM", sbom_members(document) - map_origins(FIXTURE_MAP),
               {"libmingwex:lib64_libmingwex_a-qnan.o"})


def case_parts_unknown_member():
    # A member the archive does not have is an error, not a guess.
    with fixture_build() as build:
        map_path = os.path.join(build, "bad.map")
        with open(map_path, "w", encoding="utf-8") as f:
            f.write(with_line(ADDED_LINE.replace("qnan.o", "no-such-member.o")))
        try:
            parts_of(map_path, build)
        except LinkedPartsError as error:
            if "no-such-member.o" not in str(error):
                raise Failure(f"the error does not name the member: {error}") from None
        else:
            raise Failure("a member that is not in its archive was accepted")


def case_parts_product_objects():
    # An object found neither in the library folders nor in the build is
    # not taken for the product's own.
    with fixture_build() as build:
        os.remove(os.path.join(build, "src", "ombrix_vpn_service.rc.res"))
        try:
            parts_of(FIXTURE_MAP, build)
        except LinkedPartsError as error:
            if "ombrix_vpn_service.rc.res" not in str(error):
                raise Failure(f"the error does not name the object: {error}") from None
        else:
            raise Failure("an object of unknown origin was left out silently")


# libmingwex.a holds two members named lib64_libmingwex_a-strtof.o: gdtoa's
# (__mingw_strtof) and stdio's (strtof). A map line for a symbol gets the
# member that defines it; a symbol neither defines is refused. (symbol,
# the member's position among those of its name, source file, licence),
# or (symbol, None, the words the refusal must contain).
SAME_NAME = "lib64_libmingwex_a-strtof.o"
SAME_NAMED_MEMBERS = [
    ("strtof", 2, "mingw-w64-crt/stdio/strtof.c", "public-domain"),
    ("__mingw_strtof", 1, "mingw-w64-crt/gdtoa/strtof.c", "Lucent"),
    ("no_such_symbol", None, "cannot tell which"),
]


def llvm_program(name):
    """A tool of the build compiler's own LLVM release."""
    return run([TOOLS["OMBRIX_CXX_COMPILER"], f"-print-prog-name={name}"]).stdout.strip()


def case_parts_same_named_members():
    for symbol, ordinal, *want in SAME_NAMED_MEMBERS:
        line = (f" 0001:00001100       {symbol:<26} 0000000140002100"
                f"     libmingwex:{SAME_NAME}\n")
        with fixture_build() as build:
            map_path = os.path.join(build, "same-name.map")
            with open(map_path, "w", encoding="utf-8") as f:
                f.write(with_line(line))
            if ordinal is None:
                try:
                    parts_of(map_path, build)
                except LinkedPartsError as error:
                    if want[0] not in str(error) or SAME_NAME not in str(error):
                        raise Failure(f"{symbol}: the refusal does not say so: {error}") \
                            from None
                    continue
                raise Failure(f"{symbol}: defined by neither member, yet one was taken")
            parts = [p for p in release_parts.linked_parts(
                map_path, linkmap.split_dirs(TOOLS["OMBRIX_LINK_LIBRARY_DIRS"]), build)
                if p.member == SAME_NAME]
            expect(f"{symbol}: its member's source and licence",
                   [(p.source, p.licence.spdx or p.licence.debian) for p in parts], [tuple(want)])
            # The SBOM hashes that member's bytes, as llvm-ar xN extracts it.
            with tempfile.TemporaryDirectory() as folder:
                result = run([llvm_program("llvm-ar"), "xN", str(ordinal),
                              parts[0].archive, SAME_NAME], cwd=folder)
                if result.returncode != 0:
                    raise Failure(f"llvm-ar xN {ordinal}: {result.stderr.strip()}")
                with open(os.path.join(folder, SAME_NAME), "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            document = load(sbom(build, map_path=map_path, exe=map_path, build_dir=build))
            hashes = [member["hashes"][0]["content"]
                      for component in document["components"]
                      for member in component.get("components", [])
                      if member["name"] == SAME_NAME]
            expect(f"{symbol}: the SBOM's hash of its member", hashes, [digest])


# A clang object with DWARF 5 (its names are DW_FORM_strx*), without debug
# information, and copies with one debug section spoilt: (variant, the
# section and how it is spoilt, the source expected, or None for none, or
# False for a refusal).
FIXTURE_SOURCE = "int fixture_value(void) { return 42; }\n"
DEBUG_INFORMATION = [
    ("dwarf5", None, "fixture.c"),
    ("no-debug", None, None),
    ("string-offsets-spoilt", (".debug_str_offsets", "overwrite"), False),
    ("info-cut-short", (".debug_info", "truncate"), False),
    ("abbreviations-spoilt", (".debug_abbrev", "overwrite"), False),
]
UNREADABLE = "debug information I cannot read"


def fixture_object(folder, variant, spoil):
    source = os.path.join(folder, "fixture.c")
    with open(source, "w", encoding="utf-8") as f:
        f.write(FIXTURE_SOURCE)
    obj = os.path.join(folder, "fixture.o")
    debug = [] if variant == "no-debug" else ["-gdwarf-5"]
    result = run([TOOLS["OMBRIX_CXX_COMPILER"], "--target=x86_64-w64-mingw32", "-x", "c",
                  *debug, "-O1", "-c", "fixture.c", "-o", obj], cwd=folder)
    if result.returncode != 0:
        raise Failure(f"{variant}: compiling the fixture: {result.stderr.strip()}")
    if spoil:
        section, how = spoil
        dumped = os.path.join(folder, "section.bin")
        objcopy = llvm_program("llvm-objcopy")
        if run([objcopy, f"--dump-section={section}={dumped}", obj]).returncode != 0:
            raise Failure(f"{variant}: {section} not dumped")
        with open(dumped, "rb") as f:
            data = f.read()
        # Past the 8-byte header the offsets (or the whole table) become
        # 0xFF; a cut leaves the unit header claiming more than is there.
        data = data[:20] if how == "truncate" else (
            data[:8] + b"\xff" * (len(data) - 8) if section == ".debug_str_offsets"
            else b"\x7f" * len(data))
        with open(dumped, "wb") as f:
            f.write(data)
        result = run([objcopy, f"--update-section={section}={dumped}", obj])
        if result.returncode != 0:
            raise Failure(f"{variant}: {section} not replaced: {result.stderr.strip()}")
    return obj


def case_parts_debug_information():
    for variant, spoil, want in DEBUG_INFORMATION:
        with tempfile.TemporaryDirectory() as folder:
            obj = fixture_object(folder, variant, spoil)
            with open(obj, "rb") as f:
                data = f.read()
            # The object on its own.
            try:
                source = objects.compile_unit_source(data)
            except LinkedPartsError as error:
                if want is not False or UNREADABLE not in str(error):
                    raise Failure(f"{variant}: {error}") from None
            else:
                if want is False:
                    raise Failure(f"{variant}: read as {source!r}, not refused")
                expect(f"{variant}: its source", source, want)
            # As a member the map names: refused for its debug information, or
            # read and then refused only because no Debian package owns it.
            archive = os.path.join(folder, "libfixture.a")
            result = run([llvm_program("llvm-ar"), "rcs", archive, obj])
            if result.returncode != 0:
                raise Failure(f"{variant}: llvm-ar: {result.stderr.strip()}")
            with fixture_build() as build:
                map_path = os.path.join(build, "fixture-member.map")
                with open(map_path, "w", encoding="utf-8") as f:
                    f.write(with_line(" 0001:00001100       fixture_value              "
                                      "0000000140002100     libfixture:fixture.o\n"))
                try:
                    release_parts.linked_parts(map_path, [folder, *linkmap.split_dirs(
                        TOOLS["OMBRIX_LINK_LIBRARY_DIRS"])], build)
                except LinkedPartsError as error:
                    said = UNREADABLE if want is False else "no Debian package owns it"
                    if said not in str(error):
                        raise Failure(f"{variant} in an archive: {error}") from None
                else:
                    raise Failure(f"{variant} in an archive: a part of no package accepted")


CASES = {name[5:].replace("_", "-"): case for name, case in globals().items()
         if name.startswith("case_")}


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print("usage: release_cases.py BUILD-DIR EXE [CASE...]", file=sys.stderr)
        sys.exit(2)
    BUILD, EXE = sys.argv[1:3]
    TOOLS.update(build_env.tools(BUILD))
    sys.exit(run_cases(CASES, sys.argv[3:], workers=len(os.sched_getaffinity(0))))
